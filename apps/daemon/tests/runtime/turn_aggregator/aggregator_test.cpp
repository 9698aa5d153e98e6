/*
 * Feeds hand-built ACP events through a TurnAggregator and compares the messages it gives back.
 * Most tests are tables in which each row gets a new aggregator, so that an open turn, a failure
 * or buffered text cannot leak from one row into the next. ingest_all runs a whole event list and
 * joins the messages of the single calls, and seen cuts them down to the fields a table compares.
 * Turn ids, attachments, idle marks and the exact JSON of tool metadata are left to separate
 * tests, which look at the messages or the aggregator's getters directly.
 */
#include "runtime/turn_aggregator/aggregator.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "runtime/turn_aggregator/notices.hpp"
#include "turn_aggregator/acp_event_builders.hpp"

namespace keshd::runtime::turn_aggregator {
namespace {

using namespace acp_events;
using K = MessageKind;

// The parts of a message a table compares.
struct Seen {
  MessageKind kind;
  std::string content;
  std::string metadata;
  // In the rows this is true for the reply that closes a turn, and false for thinking, tool
  // messages and text cut off by a tool call.
  bool cloud_persist;
  // Member-wise equality lets EXPECT_EQ compare whole vectors, so a row fails on a missing, extra
  // or reordered message as well as on a wrong field.
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print a mismatch; the
// kind shows up as its number because of the cast.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{kind " << static_cast<int>(seen.kind) << ", \"" << seen.content << "\", " << seen.metadata
             << ", persist " << seen.cloud_persist << "}";
}

// Keeps the order both across events and within one event, since a single event can give several
// messages: a tool call after text yields the cut-off reply and then the call.
std::vector<EmittedMessage> ingest_all(TurnAggregator& aggregator,
                                       const std::vector<kesh::AcpEvent>& events) {
  std::vector<EmittedMessage> all;
  // The vector returned by ingest lives until the inner loop ends, so its elements can be bound by
  // non-const reference and moved out.
  for (const kesh::AcpEvent& event : events)
    for (EmittedMessage& message : aggregator.ingest(event))
      all.push_back(std::move(message));
  return all;
}

// Copies just the four fields of Seen, so a row can state an exact expectation without knowing the
// turn id, which is made at run time.
std::vector<Seen> seen(const std::vector<EmittedMessage>& messages) {
  std::vector<Seen> out;
  for (const EmittedMessage& m : messages)
    out.push_back({m.kind, m.content, m.metadata, m.cloud_persist});
  return out;
}

// The metadata expected for tool_use("t1", "bash") with no further arguments. Unset fields still
// appear, as empty strings, an empty object or empty arrays, and because the comparison is on
// text, key order and spacing count too.
const std::string kBashCall =
    R"({"tool_id":"t1","tool_name":"bash","tool_kind":"","description":"","params":{},"raw_input_json":"",)"
    R"("status":"","locations":[],"content":[]})";
// The metadata of a result holds the success flag but not the summary; the summary travels as the
// message's content, like "ok" beside kOkResult in the rows below.
const std::string kOkResult = R"({"tool_id":"t1","success":true,"raw_output_json":"","content":[]})";
const std::string kFailedResult = R"({"tool_id":"t1","success":false,"raw_output_json":"","content":[]})";
const std::string kNoFinal(kNoFinalReplyNotice);
const std::string kNoFinalMeta(kNoFinalReplyMetadata);

// Text and thinking collect in separate buffers: "Hel" and "lo" become one "Hello" at turn_end,
// while a tool call flushes what has collected so far with cloud_persist false. Text after the
// last tool call is the final reply; if an open turn has none and nothing failed or was
// interrupted, the no-final notice takes its place. Blank text never makes a reply, but a real
// reply keeps its white space unchanged.
TEST(TurnAggregator, FoldsEventSequencesIntoMessages) {
  struct Case {
    const char* name;
    std::vector<kesh::AcpEvent> events;
    // The messages of all events in the row, in order, not just those of the closing event.
    std::vector<Seen> emitted;
  };
  // A known reason adds failure_reason to the closing metadata. The token is found within longer
  // text, after "402 Payment Required: ", in parentheses or before a full stop, but not in
  // insufficient_credits_v2, where a word character follows it directly.
  const std::string credits = R"({"turn_status":"failed","failure_reason":"insufficient_credits"})";
  const std::string quota = R"({"turn_status":"failed","failure_reason":"quota_exceeded"})";
  // An interruption wins over a failure in the same turn: in the aborted tool row the
  // insufficient_credits error comes first, yet the closing reply carries this metadata and no
  // failure_reason.
  const std::string interrupted(kInterruptedMetadata);
  // The rows also pin what opens a turn. A provider error does, since error and turn_end alone
  // give a reply, whereas an extension error, a permission request, the two other status changes
  // and an event without payload give nothing at turn_end. A turn_start in the middle drops an
  // earlier failure but not the buffers, so "a" before it and "b" after it close as "ab".
  const Case cases[] = {
      {"a reply", {output("Hel"), output("lo"), turn_end()}, {{K::AgentReply, "Hello", "", true}}},
      {"an open turn without text",
       {turn_start(), turn_end()},
       {{K::AgentReply, kNoFinal, kNoFinalMeta, true}}},
      {"no turn at all", {turn_end()}, {}},
      {"text before a tool call is no final reply",
       {output("Looking."), tool_use("t1", "bash"), tool_result("t1", true, "ok"), turn_end()},
       {{K::AgentReply, "Looking.", "", false},
        {K::AgentToolCall, "bash", kBashCall, false},
        {K::AgentToolResult, "ok", kOkResult, false},
        {K::AgentReply, kNoFinal, kNoFinalMeta, true}}},
      {"text after the last tool call is the final reply",
       {tool_use("t1", "bash"), tool_result("t1", true, "ok"), output("Done."), turn_end()},
       {{K::AgentToolCall, "bash", kBashCall, false},
        {K::AgentToolResult, "ok", kOkResult, false},
        {K::AgentReply, "Done.", "", true}}},
      {"blank output is never a reply",
       {output("  \n "), tool_use("t1", "bash"), output("\n\t"), turn_end()},
       {{K::AgentToolCall, "bash", kBashCall, false}, {K::AgentReply, kNoFinal, kNoFinalMeta, true}}},
      {"a reply keeps its white space",
       {output("\n  indented\n"), turn_end()},
       {{K::AgentReply, "\n  indented\n", "", true}}},
      {"thinking comes before the tool call it led to",
       {thinking("Let me "), thinking("look."), tool_use("t1", "bash")},
       {{K::AgentThinking, "Let me look.", "", false}, {K::AgentToolCall, "bash", kBashCall, false}}},
      {"thinking is flushed at the end, before the reply",
       {thinking("hmm"), output("Yes."), turn_end()},
       {{K::AgentThinking, "hmm", "", false}, {K::AgentReply, "Yes.", "", true}}},
      {"a credit failure with no answer",
       {error("model provider error", "402 Payment Required: insufficient_credits"), turn_end()},
       {{K::AgentReply, std::string(kFailedNotice), credits, true}}},
      {"a credit failure keeps the answer written before it",
       {output("Partial answer"), error("model provider error", "(insufficient_credits)"), turn_end()},
       {{K::AgentReply, "Partial answer", credits, true}}},
      {"a failure without a known reason",
       {error("model provider error", "overloaded"), turn_end()},
       {{K::AgentReply, std::string(kFailedNotice), R"({"turn_status":"failed"})", true}}},
      {"the reason is looked for in the message when the details have none",
       {error("quota_exceeded", "try later"), turn_end()},
       {{K::AgentReply, std::string(kFailedNotice), quota, true}}},
      {"a later failure without a reason keeps the earlier one",
       {error("e", "insufficient_credits."), error("e", "overloaded"), turn_end()},
       {{K::AgentReply, std::string(kFailedNotice), credits, true}}},
      {"a token touching a word is no reason",
       {error("e", "insufficient_credits_v2"), turn_end()},
       {{K::AgentReply, std::string(kFailedNotice), R"({"turn_status":"failed"})", true}}},
      {"an extension error changes nothing", {error("pi extension error", "boom"), turn_end()}, {}},
      {"an extension error leaves the answer as it is",
       {output("Fine."), error("pi extension error", "boom"), turn_end()},
       {{K::AgentReply, "Fine.", "", true}}},
      {"an aborted message interrupts the turn",
       {error("MessageAbortedError", "Aborted"), turn_end()},
       {{K::AgentReply, std::string(kInterruptedNotice), interrupted, true}}},
      {"an aborted tool outweighs a failure",
       {tool_use("t1", "bash"), error("model provider error", "insufficient_credits"),
        tool_result("t1", false, "Command aborted"), turn_end()},
       {{K::AgentToolCall, "bash", kBashCall, false},
        {K::AgentToolResult, "Command aborted", kFailedResult, false},
        {K::AgentReply, std::string(kInterruptedNotice), interrupted, true}}},
      {"a failed tool that was not aborted does not interrupt",
       {tool_use("t1", "bash"), tool_result("t1", false, "exit code 1"), output("It failed."), turn_end()},
       {{K::AgentToolCall, "bash", kBashCall, false},
        {K::AgentToolResult, "exit code 1", kFailedResult, false},
        {K::AgentReply, "It failed.", "", true}}},
      {"a turn start forgets an earlier failure",
       {error("model provider error", "insufficient_credits"), turn_start(), output("ok"), turn_end()},
       {{K::AgentReply, "ok", "", true}}},
      {"a turn start keeps the text buffers",
       {output("a"), thinking("t"), turn_start(), output("b"), turn_end()},
       {{K::AgentThinking, "t", "", false}, {K::AgentReply, "ab", "", true}}},
      {"events that do not bear on the turn", {permission_request("p1"), turn_end()}, {}},
      {"other status changes do nothing",
       {status(kesh::AgentStatus::AGENT_STATUS_STARTING, kesh::AgentStatus::AGENT_STATUS_ACTIVE),
        status(kesh::AgentStatus::AGENT_STATUS_ACTIVE, kesh::AgentStatus::AGENT_STATUS_ERROR), turn_end()},
       {}},
      {"an event without payload", {kesh::AcpEvent{}, turn_end()}, {}},
  };
  for (const Case& c : cases) {
    TurnAggregator aggregator;
    EXPECT_EQ(seen(ingest_all(aggregator, c.events)), c.emitted) << c.name;
    // The row that stops after thinking and a tool call leaves its turn open, so the check applies
    // only where turn_end comes last. The empty() test guards back(), which is undefined on an
    // empty vector.
    if (!c.events.empty() && c.events.back() == turn_end()) {
      EXPECT_FALSE(aggregator.has_open_turn()) << c.name << ": the close leaves no turn open";
    }
  }
}

// The mark is set after the earlier events and before turn_end, because the closing reply is where
// it takes effect. In the "Half done" row the text stays the content, and only the metadata tells
// of the approval timeout.
TEST(TurnAggregator, AnIdleDetachEndsTheTurnWithItsNotice) {
  struct Case {
    const char* name;
    // Empty in the idle row, where the mark alone has to open the turn: a turn_end without an open
    // turn gives no message at all.
    std::vector<kesh::AcpEvent> before;
    // Passed to mark_idle_timeout; true selects the approval notice and metadata instead of the
    // idle ones.
    bool approval;
    Seen reply;
  };
  const Case cases[] = {
      {"idle",
       {},
       false,
       {K::AgentReply, std::string(kIdleTimeoutNotice), std::string(kIdleTimeoutMetadata), true}},
      {"waiting for an approval",
       {permission_request("p1")},
       true,
       {K::AgentReply, std::string(kApprovalTimeoutNotice), std::string(kApprovalTimeoutMetadata), true}},
      {"the notice outranks an interruption",
       {error("MessageAbortedError", "")},
       false,
       {K::AgentReply, std::string(kIdleTimeoutNotice), std::string(kIdleTimeoutMetadata), true}},
      {"written text stands in for the notice",
       {output("Half done")},
       true,
       {K::AgentReply, "Half done", std::string(kApprovalTimeoutMetadata), true}},
  };
  for (const Case& c : cases) {
    TurnAggregator aggregator;
    (void)ingest_all(aggregator, c.before);
    aggregator.mark_idle_timeout(c.approval);
    // Holds even in the idle row, which ingests nothing first, so the mark itself counts as
    // activity.
    EXPECT_TRUE(aggregator.had_activity()) << c.name;
    // Comparing with a one-element vector also rules out a second message beside the notice.
    EXPECT_EQ(seen(aggregator.ingest(turn_end())), std::vector<Seen>{c.reply}) << c.name;
  }
}

// The marks and the activity flag have different lifetimes: turn_start resets had_activity but
// keeps both marks, and only the close clears the marks.
TEST(TurnAggregator, IdleDetachMarksSurviveATurnStartAndAreClearedByItsEnd) {
  TurnAggregator aggregator;
  aggregator.mark_idle_timeout(true);
  aggregator.mark_idle_timeout(false);
  EXPECT_TRUE(aggregator.approval_timeout()) << "a later mark never clears the approval";
  // The dereference is valid because marking has already opened a turn. The id is copied before
  // turn_start so that the two can be compared.
  const std::string turn_id = *aggregator.turn_id();

  (void)aggregator.ingest(turn_start());
  EXPECT_EQ(aggregator.turn_id(), turn_id) << "a turn start keeps an open turn's id";
  EXPECT_FALSE(aggregator.had_activity());
  EXPECT_TRUE(aggregator.idle_timeout());
  EXPECT_TRUE(aggregator.approval_timeout());
  // Without activity since the start, the marks alone make no notice.
  EXPECT_EQ(seen(aggregator.ingest(turn_end())),
            (std::vector<Seen>{{K::AgentReply, kNoFinal, kNoFinalMeta, true}}));
  // Clearing matters because the same aggregator serves the next turn: a mark left over could put
  // timeout metadata on the reply "next".
  EXPECT_FALSE(aggregator.idle_timeout());
  EXPECT_FALSE(aggregator.approval_timeout());

  (void)aggregator.ingest(output("next"));
  EXPECT_EQ(seen(aggregator.ingest(turn_end())), (std::vector<Seen>{{K::AgentReply, "next", "", true}}));
}

// One id covers all messages of a turn, whatever their kind. turn_id() is empty before the first
// event and again after turn_end, so callers have to allow for a missing value.
TEST(TurnAggregator, MessagesCarryTheTurnIdOfTheirTurn) {
  // The third group must start with 4 and the fourth with 8, 9, a or b, in lower-case hex.
  // regex_match needs the whole string to fit, so the pattern has no anchors.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  TurnAggregator aggregator;
  EXPECT_FALSE(aggregator.turn_id().has_value());
  auto first = ingest_all(aggregator, {thinking("t"), tool_use("t1", "bash"), output("a"), turn_end()});
  // Output and turn_end together make one reply, so four events give three messages. ASSERT ends
  // the test on a mismatch, before first[0] is read.
  ASSERT_EQ(first.size(), 3u);
  const std::string id = first[0].turn_id;
  EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
  for (const EmittedMessage& m : first)
    EXPECT_EQ(m.turn_id, id);
  EXPECT_FALSE(aggregator.turn_id().has_value());

  auto second = ingest_all(aggregator, {output("b"), turn_end()});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::regex_match(second[0].turn_id, uuid_v4));
  // The aggregator is the same one, so this shows that an id belongs to a turn and not to the
  // aggregator.
  EXPECT_NE(second[0].turn_id, id);
}

// Compares the metadata byte for byte. The params go in as path, mode and come out in key order as
// mode, path; a missing line or old text is written as null instead of being left out; and the
// content item without payload is skipped, so five items in give four out.
TEST(TurnAggregator, ToolMetadataIsCompactJsonInItsFixedOrder) {
  kesh::AcpToolUse call;
  call.tool_id = "call-1";
  call.tool_name = "edit";
  call.description = "Edit \"a\"";
  call.params = {{"path", "/a.txt"}, {"mode", "w"}};
  call.tool_kind = "edit";
  // This is JSON already but is carried as a string: its quotes come out escaped, and its space
  // after the colon survives although the surrounding metadata is compact.
  call.raw_input_json = R"({"path": "/a.txt"})";
  call.status = "in_progress";
  call.locations = {{"/a.txt", 3}, {"/b.txt", std::nullopt}};
  kesh::AcpToolCallContent text, diff, created, terminal, empty;
  // The accented letter must come through as itself, while the newline becomes a backslash escape.
  text.payload = kesh::AcpToolCallContent::Text{{"héllo\n"}};
  diff.payload = kesh::AcpToolCallContent::Diff{{"/a.txt", std::string("old"), "new"}};
  created.payload = kesh::AcpToolCallContent::Diff{{"/c.txt", std::nullopt, "fresh"}};
  terminal.payload = kesh::AcpToolCallContent::Terminal{{"term-9"}};
  call.content = {text, empty, diff, created, terminal};

  TurnAggregator aggregator;
  auto emitted = aggregator.ingest(event_of<kesh::AcpEvent::ToolUse>(call));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].content, "edit");
  EXPECT_EQ(
      emitted[0].metadata,
      R"({"tool_id":"call-1","tool_name":"edit","tool_kind":"edit","description":"Edit \"a\"",)"
      R"("params":{"mode":"w","path":"/a.txt"},"raw_input_json":"{\"path\": \"/a.txt\"}",)"
      R"("status":"in_progress","locations":[{"path":"/a.txt","line":3},{"path":"/b.txt","line":null}],)"
      R"("content":[{"type":"text","text":"héllo\n"},)"
      R"({"type":"diff","path":"/a.txt","old_text":"old","new_text":"new"},)"
      R"({"type":"diff","path":"/c.txt","old_text":null,"new_text":"fresh"},)"
      R"({"type":"terminal","terminal_id":"term-9"}]})");

  kesh::AcpToolResult result;
  result.tool_id = "call-1";
  result.success = true;
  result.summary = "Edited";
  result.raw_output_json = R"({"ok":true})";
  result.content = {text};
  emitted = aggregator.ingest(event_of<kesh::AcpEvent::ToolResult>(result));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].content, "Edited");
  EXPECT_EQ(emitted[0].metadata, R"({"tool_id":"call-1","success":true,"raw_output_json":"{\"ok\":true}",)"
                                 R"("content":[{"type":"text","text":"héllo\n"}]})");
}

// The bytes ff and fe cannot occur in UTF-8, so each is replaced by U+FFFD, two bad bytes giving
// two replacement characters. The rest of the message is made as usual.
TEST(TurnAggregator, TextThatIsNotUtf8StillMakesMetadata) {
  TurnAggregator aggregator;
  auto emitted = aggregator.ingest(tool_use("t1", "bash", "\xff\xfe"));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_NE(emitted[0].metadata.find("\"raw_input_json\":\"\uFFFD\uFFFD\""), std::string::npos)
      << emitted[0].metadata;
}

// The keys are camel case here and snake case in the later attachment test, and both spellings
// must be understood.
constexpr const char* kAttachAnswer =
    R"({"ok":true,"fileName":"report.pdf","mimeType":"application/pdf","size":12,"storagePath":"s/report.pdf",)"
    R"("url":"https://files.example/report.pdf"})";

// Attachments found in the results of session_attach_file are held until the closing reply. The
// tool name comes from the earlier call with the same id, so t3 adds nothing although its answer
// is identical. Equal attachments are not merged: t1 and t2 name the same file and both are
// expected.
TEST(TurnAggregator, TheStoredReplyCarriesTheTurnsAttachments) {
  TurnAggregator aggregator;
  auto emitted =
      ingest_all(aggregator, {tool_use("t1", "session_attach_file"), tool_result("t1", true, kAttachAnswer),
                              tool_use("t2", "session_attach_file"), tool_result("t2", true, kAttachAnswer),
                              // A result whose call was never seen has no tool name.
                              tool_result("t3", true, kAttachAnswer), output("Attached."), turn_end()});
  // Two calls, three results and the reply; the result without a call still makes a message.
  ASSERT_EQ(emitted.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(emitted[i].attachments.empty() && emitted[i].attachment_urls.empty()) << i;
  // Refers into emitted, so it must not be used once emitted is assigned again below.
  const EmittedMessage& reply = emitted.back();
  EXPECT_EQ(reply.content, "Attached.");
  ASSERT_EQ(reply.attachments.size(), 2u);
  EXPECT_EQ(reply.attachments[0].file_name, "report.pdf");
  EXPECT_EQ(reply.attachments[0].storage_path, "s/report.pdf");
  EXPECT_EQ(reply.attachment_urls, (std::vector<std::string>{"https://files.example/report.pdf",
                                                             "https://files.example/report.pdf"}));

  // The next turn starts with none.
  emitted = ingest_all(aggregator, {output("Again."), turn_end()});
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_TRUE(emitted[0].attachments.empty());
}

// With a bash call last and no text, the turn has no written answer, yet the attachment still
// arrives on the notice reply. No blank entry stands in for the missing URL, so attachment_urls
// can be shorter than attachments and the two cannot be paired by index.
TEST(TurnAggregator, AnAttachmentWithoutUrlAndWithoutTextIsStillStored) {
  TurnAggregator aggregator;
  auto emitted = ingest_all(
      aggregator, {tool_use("t1", "session_attach_file"),
                   tool_result("t1", true, R"({"ok":true,"file_name":"a.txt","storage_path":"s/a.txt"})"),
                   tool_use("t2", "bash"), turn_end()});
  ASSERT_FALSE(emitted.empty());
  const EmittedMessage& reply = emitted.back();
  EXPECT_EQ(reply.metadata, kNoFinalMeta);
  ASSERT_EQ(reply.attachments.size(), 1u);
  EXPECT_TRUE(reply.attachment_urls.empty());
  EXPECT_TRUE(TurnAggregator::cloud_persistent(reply));
}

// By these rows a message persists only if it is an AgentReply, has its flag set, and carries
// either non-blank text or an attachment.
TEST(TurnAggregator, CloudPersistentTable) {
  struct Case {
    const char* name;
    MessageKind kind;
    std::string content;
    bool with_attachment;
    // The flag set on the message, as opposed to persistent, the answer expected: a blank reply
    // has the flag and is still not persistent.
    bool cloud_persist;
    bool persistent;
  };
  const Case cases[] = {
      {"a stored reply", K::AgentReply, "Hi", false, true, true},
      {"an intermediate reply", K::AgentReply, "Hi", false, false, false},
      {"a blank reply", K::AgentReply, " \n\t", false, true, false},
      {"a blank reply with an attachment", K::AgentReply, "", true, true, true},
      {"another kind", K::AgentToolResult, "Hi", false, true, false},
  };
  for (const Case& c : cases) {
    EmittedMessage message;
    message.kind = c.kind;
    message.content = c.content;
    message.cloud_persist = c.cloud_persist;
    if (c.with_attachment) message.attachments.push_back({.file_name = "a", .storage_path = "s/a"});
    EXPECT_EQ(TurnAggregator::cloud_persistent(message), c.persistent) << c.name;
  }
}

}  // namespace
}  // namespace keshd::runtime::turn_aggregator
