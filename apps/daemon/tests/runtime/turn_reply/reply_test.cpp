/*
 * Checks how the text of one agent turn becomes a single reply. The caller keeps two pieces of
 * state between calls, a list of finished parts and a tail of streamed text. absorb_emitted turns
 * emitted replies into parts and empties the tail, and compose_reply joins the two. The normal
 * end, the timeout and the gateway error each use that joined text in their own way. The last test
 * drives the same path with messages from a real TurnAggregator instead of hand-made ones.
 */
#include "runtime/turn_reply/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "runtime/turn_aggregator/aggregator.hpp"
#include "runtime/turn_aggregator/notices.hpp"
#include "turn_aggregator/acp_event_builders.hpp"

namespace keshd::runtime::turn_reply {
namespace {

using turn_aggregator::MessageKind;
using Parts = std::vector<std::string>;

// Leaves turn_id and the attachment fields at their defaults; a test that compares them sets them
// on the result.
EmittedMessage message(MessageKind kind, std::string content, bool persist = false,
                       std::string metadata = {}) {
  EmittedMessage m;
  m.kind = kind;
  m.content = std::move(content);
  m.cloud_persist = persist;
  m.metadata = std::move(metadata);
  return m;
}

TEST(ComposeReply, Table) {
  struct Case {
    const char* name;
    Parts parts;
    std::string tail;
    std::string composed;
  };
  // Parts are joined by one blank line, and the tail follows as one more part unless it holds only
  // whitespace. Blankness only decides whether the tail counts: " C\n" goes in with its space and
  // newline.
  const Case cases[] = {
      {"parts and a blank tail", {"A", "B"}, " \n", "A\n\nB"},
      {"only a tail", {}, "C", "C"},
      {"the tail is kept untrimmed", {"A"}, " C\n", "A\n\n C\n"},
      {"nothing", {}, "\t", ""},
      {"an empty part still counts", {""}, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compose_reply(c.parts, c.tail), c.composed) << c.name;
}

TEST(AbsorbEmitted, RepliesBecomePartsAndEmptyTheTail) {
  // Both variables live across the calls below, as they would over the batches of one turn.
  Parts parts;
  std::string tail = "streamed";
  // The result tells whether the batch held an agent reply, so thinking and a tool call give
  // false.
  EXPECT_FALSE(absorb_emitted(
      {message(MessageKind::AgentThinking, "t"), message(MessageKind::AgentToolCall, "bash")}, parts, tail));
  EXPECT_EQ(tail, "streamed") << "other kinds leave the tail";
  EXPECT_TRUE(parts.empty());

  EXPECT_TRUE(absorb_emitted({message(MessageKind::AgentReply, "Looking.")}, parts, tail));
  EXPECT_EQ(tail, "");
  // The streamed copy and the emitted reply carry the same text. Emptying the tail is what keeps
  // "Done." from appearing twice in the composed reply.
  tail = "Done.";
  EXPECT_TRUE(absorb_emitted({message(MessageKind::AgentReply, "Done.", true)}, parts, tail));
  EXPECT_EQ(parts, (Parts{"Looking.", "Done."}));
  EXPECT_EQ(tail, "");
}

TEST(AbsorbEmitted, NoticesForTheAgentEmptyTheTailWithoutBecomingParts) {
  struct Case {
    std::string content;
    bool part;
  };
  // The four notices marked false and an empty reply still count as replies, so they return true
  // and empty the tail, but their text stays out of the parts. The failure notice is the exception
  // and is kept as a part.
  const Case cases[] = {
      {std::string(turn_aggregator::kIdleTimeoutNotice), false},
      {std::string(turn_aggregator::kApprovalTimeoutNotice), false},
      {std::string(turn_aggregator::kInterruptedNotice), false},
      {std::string(turn_aggregator::kNoFinalReplyNotice), false},
      {"", false},
      {std::string(turn_aggregator::kFailedNotice), true},
  };
  for (const Case& c : cases) {
    Parts parts;
    // Starts non-empty so that the clearing can be seen in each case.
    std::string tail = "x";
    EXPECT_TRUE(absorb_emitted({message(MessageKind::AgentReply, c.content, true)}, parts, tail))
        << c.content;
    EXPECT_EQ(tail, "") << c.content;
    EXPECT_EQ(parts.size(), c.part ? 1u : 0u) << c.content;
  }
}

TEST(FinalAgentReply, TakesItsMetadataFromTheLastStoredReply) {
  EmittedMessage stored = message(MessageKind::AgentReply, "Answer", true, R"({"turn_status":"failed"})");
  stored.turn_id = "turn-1";
  stored.attachments.push_back({.file_name = "a.txt", .storage_path = "s/a.txt"});
  stored.attachment_urls = {"https://x/a.txt"};
  EmittedMessage intermediate = message(MessageKind::AgentReply, "Looking.", false, "{}");
  intermediate.turn_id = "turn-1";

  // The tool result comes last and is persistent, yet its kind rules it out. Of the two agent
  // replies the stored one wins although the intermediate one follows it, and its turn id and
  // attachments come along with the metadata.
  EmittedMessage reply = final_agent_reply_emitted(
      {"Looking.", "Answer"}, "", {stored, intermediate, message(MessageKind::AgentToolResult, "ok", true)});
  EXPECT_EQ(reply.content, "Looking.\n\nAnswer");
  EXPECT_EQ(reply.metadata, stored.metadata) << "a stored reply outranks a later intermediate one";
  EXPECT_EQ(reply.turn_id, "turn-1");
  EXPECT_EQ(reply.attachments, stored.attachments);
  EXPECT_EQ(reply.attachment_urls, stored.attachment_urls);
  EXPECT_EQ(reply.kind, MessageKind::AgentReply);
  EXPECT_TRUE(reply.cloud_persist);

  // A blank stored reply is not persistent: the last agent reply serves.
  EmittedMessage blank = message(MessageKind::AgentReply, " ", true, "blank");
  // Neither reply is both persistent and non-blank here, so the choice falls to the later one, and
  // its metadata "blank" shows which was taken. The content still comes from the parts and the
  // tail, not from that message.
  reply = final_agent_reply_emitted({}, "tail", {intermediate, blank});
  EXPECT_EQ(reply.content, "tail");
  EXPECT_EQ(reply.metadata, "blank");

  // With no agent reply in the batch nothing is borrowed, not even the metadata "x" of the
  // thinking message. The result is still marked persistent.
  reply = final_agent_reply_emitted({"A"}, "", {message(MessageKind::AgentThinking, "t", false, "x")});
  EXPECT_EQ(reply.content, "A");
  EXPECT_EQ(reply.metadata, "");
  EXPECT_EQ(reply.turn_id, "");
  EXPECT_TRUE(reply.cloud_persist);
}

TEST(SalvageTimeout, KeepsWhatWasCollectedOrFails) {
  auto salvaged = salvage_timeout_emitted({"A"}, "B");
  ASSERT_TRUE(salvaged);
  EXPECT_EQ(salvaged->content, "A\n\nB");
  // The status is set by the salvage itself, since no emitted messages are passed in to take
  // metadata or a turn id from.
  EXPECT_EQ(salvaged->metadata, R"({"turn_status":"interrupted"})");
  EXPECT_EQ(salvaged->turn_id, "");
  EXPECT_EQ(salvaged->kind, MessageKind::AgentReply);
  EXPECT_TRUE(salvaged->cloud_persist);

  // A blank tail counts as nothing collected, by the same rule as in compose_reply, so the timeout
  // becomes an error.
  auto nothing = salvage_timeout_emitted({}, " \n");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "ACP turn timed out");
}

TEST(GatewayErrorAction, Table) {
  struct Case {
    const char* name;
    kesh::AcpError error;
    Parts parts;
    std::string tail;
    GatewayErrorAction action;
  };
  // An extension error lets the turn go on. For a provider error the collected text decides: "A"
  // and "B" are salvaged as "A\n\nB", while a blank tail with no parts fails. MessageAbortedError
  // fails even when there is text. A failure carries the details, or the message when the details
  // are empty.
  const Case cases[] = {
      {"an extension error", {"pi extension error", "boom"}, {}, "", Continue{}},
      {"a failure with nothing collected",
       {"model provider error", "overloaded"},
       {},
       " ",
       Fail{"overloaded"}},
      {"a failure without details", {"model provider error", ""}, {}, "", Fail{"model provider error"}},
      {"a failure after some text", {"model provider error", "overloaded"}, {"A"}, "B", Salvage{"A\n\nB"}},
      {"a failure after streamed text only",
       {"model provider error", "x"},
       {},
       "partial",
       Salvage{"partial"}},
      {"an interruption fails even after text",
       {"MessageAbortedError", "Aborted"},
       {"A"},
       "",
       Fail{"Aborted"}},
      {"an interruption without details", {"MessageAbortedError", ""}, {}, "", Fail{"MessageAbortedError"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway_error_action(c.error, c.parts, c.tail), c.action) << c.name;
}

// A turn that streams text, calls a tool, then answers: each reply the
// aggregator emits becomes one part, and the tail empties each time.
TEST(AbsorbEmitted, FollowsARealTurn) {
  using namespace acp_events;
  turn_aggregator::TurnAggregator aggregator;
  Parts parts;
  std::string tail;
  std::vector<EmittedMessage> last;
  for (const kesh::AcpEvent& event : {output("Let me check."), tool_use("t1", "bash"),
                                      tool_result("t1", true, "ok"), output("All good."), turn_end()}) {
    // The text joins the tail before the same event is ingested, so a reply emitted for this event
    // would clear it as well.
    if (const auto* out = std::get_if<kesh::AcpEvent::Output>(&*event.event)) tail += out->value.text;
    last = aggregator.ingest(event);
    const bool replied = absorb_emitted(last, parts, tail);
    if (replied) {
      EXPECT_EQ(tail, "");
    }
  }
  EXPECT_EQ(parts, (Parts{"Let me check.", "All good."}));
  // last holds only what the final event, turn_end, emitted. The turn id checked below is
  // therefore taken from that batch.
  EmittedMessage reply = final_agent_reply_emitted(parts, tail, last);
  EXPECT_EQ(reply.content, "Let me check.\n\nAll good.");
  EXPECT_EQ(reply.metadata, "");
  EXPECT_FALSE(reply.turn_id.empty());
}

}  // namespace
}  // namespace keshd::runtime::turn_reply
