// The messages of the quorval and kesh packages: the byte forms and the
// reading rules that the rest of the system relies on.

#include <gtest/gtest.h>

#include <string>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "wire_bytes.hpp"

namespace {

using quorval::proto::testing::Bytes;
using quorval::proto::testing::cat;
using quorval::proto::testing::encode;
using quorval::proto::testing::hex;
using quorval::proto::testing::text;
using quorval::proto::testing::to_hex;

// Reads bytes that must be valid. On failure the decoder's text is recorded and a default message
// returned, so the test goes on.
template <class M>
M decode_ok(const Bytes& bytes) {
  auto decoded = M::decode(bytes);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().to_string());
  return decoded ? *decoded : M{};
}

// ---- runtime control -------------------------------------------------------

TEST(RuntimeControl, DefaultStartRequestIsEmptyOnTheWire) {
  // The enum's zero value is AGENT_TYPE_UNKNOWN, so a request that names no agent type and one
  // that says unknown have the same bytes.
  EXPECT_TRUE(encode(quorval::RuntimeStartRequest{}).empty());
  const auto back = decode_ok<quorval::RuntimeStartRequest>({});
  EXPECT_EQ(back.agent_type, kesh::AgentType::AGENT_TYPE_UNKNOWN);
  EXPECT_FALSE(back.fork_from.has_value());
}

// fork_from is a message and so has presence: the pair 4A 00 (tag 9, length 0) is all that
// separates an empty fork from none. Dropping it as a default would turn one request into the
// other.
TEST(RuntimeControl, PresentEmptyForkDiffersFromAbsent) {
  quorval::RuntimeStartRequest request;
  request.fork_from = quorval::RuntimeForkFrom{};
  EXPECT_EQ(to_hex(encode(request)), "4A 00");
  const auto back = decode_ok<quorval::RuntimeStartRequest>(hex("4A 00"));
  ASSERT_TRUE(back.fork_from.has_value());
  EXPECT_EQ(*back.fork_from, quorval::RuntimeForkFrom{});
  EXPECT_NE(back, quorval::RuntimeStartRequest{});
}

// Three occurrences set the parent to "p", the root to "r" and the parent to "q". The parent is
// overwritten, and the root survives because the third occurrence is merged, not put in place of
// the others.
TEST(RuntimeControl, ForkOccurrencesCombine) {
  const auto back =
      decode_ok<quorval::RuntimeStartRequest>(hex("4A 03 0A 01 70 4A 03 12 01 72 4A 03 0A 01 71"));
  ASSERT_TRUE(back.fork_from.has_value());
  EXPECT_EQ(back.fork_from->parent_session_id, "q");
  EXPECT_EQ(back.fork_from->root_message_id, "r");
}

// A newer peer may send an agent type this schema does not know. The number is kept and sent on
// unchanged.
TEST(RuntimeControl, UnknownAgentTypeIsKeptAndShownAsANumber) {
  const auto back = decode_ok<quorval::RuntimeStartRequest>(hex("08 09"));
  EXPECT_EQ(static_cast<int>(back.agent_type), 9);
  EXPECT_EQ(to_hex(encode(back)), "08 09");
  // The comma is part of the search so that 9 cannot match the start of a longer number.
  EXPECT_NE(back.debug_text().find("agent_type: 9,"), std::string::npos) << back.debug_text();
}

// The fields left unset are printed as well, so this text has to change whenever a field is added
// to the request.
TEST(RuntimeControl, StartRequestDebugTextFollowsTagOrder) {
  quorval::RuntimeStartRequest request;
  request.agent_type = kesh::AgentType::AGENT_TYPE_PI;
  request.session_id = "s1";
  request.remote_tool_capabilities = {"browser"};
  EXPECT_EQ(
      request.debug_text(),
      "RuntimeStartRequest { agent_type: Pi, initial_prompt: \"\", model_id: \"\", workspace_id: \"\", "
      "worktree: \"\", session_id: \"s1\", remote_tool_capabilities: [\"browser\"], "
      "reset_backend_binding: false, fork_from: None, permission_mode: \"\", remember_permission: false, "
      "default_permission_mode: \"\" }");
}

// The same two bytes 08 01 appear alone and then inside a response, behind the key B2 02 (38 << 3
// | 2 = 306) and the length 02.
TEST(RuntimeControl, CommandResultAloneAndInsideAResponse) {
  EXPECT_TRUE(encode(quorval::RuntimeCommandResult{}).empty());
  EXPECT_EQ(to_hex(encode(quorval::RuntimeCommandResult{.dispatched = true})), "08 01");
  quorval::RpcResponse response;
  // The outer braces make the arm's wrapper and the inner ones the message inside it.
  response.result = quorval::RpcResponse::RuntimeCommandResult{{.dispatched = true}};
  EXPECT_EQ(to_hex(response.encode_to_bytes()), "B2 02 02 08 01");
}

// The lengths nest: 05 covers the fork field, 03 the parent id field and 01 the single bad byte.
// The text and path() both run from the innermost field outwards.
TEST(RuntimeControl, BadTextDeepInsideARequestNamesThePath) {
  // RpcRequest.method = runtime_start { fork_from { parent_session_id = FF } }
  const Bytes bytes = hex("F2 01 05 4A 03 0A 01 FF");
  auto decoded = quorval::RpcRequest::decode(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error().to_string(),
      "failed to decode Protobuf message: RuntimeForkFrom.parent_session_id: RuntimeStartRequest.fork_from: "
      "RpcRequest.method: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(decoded.error().path(),
            (std::vector<quorval::proto::PathEntry>{{"RuntimeForkFrom", "parent_session_id"},
                                                    {"RuntimeStartRequest", "fork_from"},
                                                    {"RpcRequest", "method"}}));
}

// Tag 13 (68 01) and tag 100 (A2 06 01 78) lie between two known fields, so purge_binding is read
// properly only if both skips end in the right place.
TEST(RuntimeControl, UnknownTagsAreSkipped) {
  const auto back = decode_ok<quorval::RuntimeStopRequest>(hex("0A 01 72 68 01 A2 06 01 78 10 01"));
  EXPECT_EQ(back, (quorval::RuntimeStopRequest{.runtime_id = "r", .purge_binding = true}));
}

// ---- capability management -------------------------------------------------

TEST(Capability, ActionListsArePacked) {
  using A = quorval::AgentCapabilityAction;
  // Both action lists are enums and are packed: 12 05 is tag 2 with five one-byte values. The
  // order of the list is kept.
  quorval::AgentManagementCapabilities caps;
  caps.protocol_version = 1;
  caps.skill_actions = {A::LIST_INVENTORY, A::INSTALL_TEAM_ITEM, A::UNINSTALL_TEAM_ITEM, A::RETRY_ITEM,
                        A::REMOVE_PERSONAL_SKILL};
  caps.mcp_actions = {A::LIST_INVENTORY, A::INSTALL_TEAM_ITEM, A::UNINSTALL_TEAM_ITEM, A::RETRY_ITEM};
  EXPECT_EQ(to_hex(encode(caps)), "08 01 12 05 02 03 04 05 06 1A 04 02 03 04 05");
  // Tag 2 comes unpacked here and tag 3 packed; the reader decides for each occurrence, not once
  // for the message.
  const auto unpacked = decode_ok<quorval::AgentManagementCapabilities>(
      hex("08 01 10 02 10 03 10 04 10 05 10 06 1A 04 02 03 04 05"));
  EXPECT_EQ(unpacked, caps);
}

// The action occurs twice, 6 and then 42. The later one wins although it has no name, so an
// unknown number does not fall back to the last known one.
TEST(Capability, UnknownActionIsKept) {
  const auto request = decode_ok<quorval::AgentCapabilityManagementRequest>(hex("10 02 18 06 18 2A"));
  EXPECT_EQ(request.kind, quorval::AgentCapabilityKind::AGENT_MCP);
  EXPECT_EQ(static_cast<int>(request.action), 42);
  EXPECT_EQ(
      request.debug_text(),
      "AgentCapabilityManagementRequest { management_grant: \"\", kind: AgentMcp, action: 42, item_id: \"\", "
      "version: 0 }");
}

// Looks for the value itself as well as the mask, so it would also notice a text that printed
// both.
TEST(Capability, TheGrantIsMaskedInDebugText) {
  const quorval::AgentCapabilityManagementRequest request{.management_grant = "grant-token"};
  EXPECT_EQ(request.debug_text().find("grant-token"), std::string::npos);
  EXPECT_TRUE(
      request.debug_text().starts_with("AgentCapabilityManagementRequest { management_grant: \"***\","));
  // The mask belongs to the field and must hold when its message is printed as part of a larger
  // one, here as an arm of the request.
  quorval::RpcRequest rpc{.method = quorval::RpcRequest::AnnouncePeer{{.auth_token = "peer-secret"}}};
  EXPECT_EQ(rpc.debug_text().find("peer-secret"), std::string::npos);
  EXPECT_NE(rpc.debug_text().find("auth_token: \"***\""), std::string::npos);
}

// An empty capabilities message is still written as 0A 00, which keeps "reported nothing" apart
// from "did not report".
TEST(Capability, ResultPresenceAndItems) {
  quorval::AgentCapabilityManagementResult result;
  EXPECT_TRUE(encode(result).empty());
  result.capabilities = quorval::AgentManagementCapabilities{};
  EXPECT_EQ(to_hex(encode(result)), "0A 00");
  // These two flags are neighbours, tags 6 and 5. Checking each alone would reveal a swap.
  EXPECT_EQ(to_hex(encode(quorval::AgentSkillInventoryItem{.read_only = true})), "30 01");
  EXPECT_EQ(to_hex(encode(quorval::AgentSkillInventoryItem{.team_item = true})), "28 01");
}

// ---- collaboration records -------------------------------------------------

TEST(Collab, ParticipantBytes) {
  // The bytes are spelled out because they are embedded as they stand in the live event test
  // further down.
  quorval::Participant participant{.actor_id = "a1", .actor_type = quorval::ActorType::HUMAN};
  EXPECT_EQ(to_hex(participant.encode_to_bytes()), "0A 02 61 31 10 01");
  participant.joined_at = 1700000000;
  // The time is a varint in tag 4: 1700000000 needs 31 bits and so five groups of seven, the
  // lowest first.
  EXPECT_EQ(to_hex(participant.encode_to_bytes()), "0A 02 61 31 10 01 20 80 E2 CF AA 06");
  EXPECT_TRUE(quorval::Participant{}.encode_to_bytes().empty());
  EXPECT_EQ(participant.debug_text(),
            "Participant { actor_id: \"a1\", actor_type: Human, display_name: \"\", joined_at: 1700000000 }");
}

// Each participant is a message of its own with its own length: 3A 06, then the six bytes checked
// in the test above.
TEST(Collab, SessionInfoHoldsParticipants) {
  quorval::SessionInfo info;
  info.participants = {{.actor_id = "a1", .actor_type = quorval::ActorType::HUMAN}};
  EXPECT_EQ(to_hex(encode(info)), "3A 06 0A 02 61 31 10 01");
  // Two participants keep their order; two titles keep the later one; tag 13 is skipped.
  const auto back =
      decode_ok<quorval::SessionInfo>(hex("3A 03 0A 01 61 22 01 78 3A 03 0A 01 62 22 01 79 68 05"));
  ASSERT_EQ(back.participants.size(), 2u);
  EXPECT_EQ(back.participants[0].actor_id, "a");
  EXPECT_EQ(back.participants[1].actor_id, "b");
  EXPECT_EQ(back.title, "y");
  // Reading mixed the titles and participants; writing sorts by tag, so title (4) now comes before
  // both participants (7). The tag 13 value is gone.
  EXPECT_EQ(to_hex(encode(back)), "22 01 79 3A 03 0A 01 61 3A 03 0A 01 62");
}

// Strings are not packed, so each mention repeats the key 42. The order in the list is the order
// on the wire.
TEST(Collab, MessageMentionsKeepTheirOrder) {
  quorval::Message message{.kind = quorval::MessageKind::AGENT_REPLY, .mentions = {"x", "y"}};
  EXPECT_EQ(to_hex(encode(message)), "20 07 42 01 78 42 01 79");
  EXPECT_EQ(decode_ok<quorval::Message>(hex("20 07 42 01 78 42 01 79")), message);
}

// A plain bool has no presence: false is its default and is not written, so a reader cannot tell
// it from a missing field. The update request below uses an optional bool for that reason of form.
TEST(Collab, IdeaArchivedOnlyWhenTrue) {
  EXPECT_EQ(to_hex(encode(quorval::Idea{.archived = true})), "58 01");
  EXPECT_TRUE(encode(quorval::Idea{.archived = false}).empty());
}

// Enums are signed 32-bit numbers on the wire and -1 is sign-extended to ten bytes. Both -1 and
// the unnamed 4 are shown as numbers.
TEST(Collab, NegativeAndUnknownActorTypes) {
  quorval::Participant participant;
  participant.actor_type = static_cast<quorval::ActorType>(-1);
  EXPECT_EQ(to_hex(encode(participant)), "10 FF FF FF FF FF FF FF FF FF 01");
  const auto back = decode_ok<quorval::Participant>(hex("10 FF FF FF FF FF FF FF FF FF 01"));
  EXPECT_EQ(static_cast<int>(back.actor_type), -1);
  EXPECT_NE(back.debug_text().find("actor_type: -1,"), std::string::npos);
  const auto four = decode_ok<quorval::Participant>(hex("10 04"));
  EXPECT_NE(four.debug_text().find("actor_type: 4,"), std::string::npos);
}

TEST(Collab, MessagePage) {
  EXPECT_EQ(to_hex(encode(quorval::SessionMessagePage{.has_more = true, .next_before_created_at = 5})),
            "18 01 20 05");
}

// ---- collaboration requests ------------------------------------------------

TEST(CollabRpc, ArchivedHasExplicitPresence) {
  // Unlike Idea.archived, this field is optional: a present false is written as 30 00, and only
  // reset() removes it. The two requests must not read alike.
  quorval::UpdateIdeaRequest request{.idea_id = "i1", .archived = false};
  EXPECT_EQ(to_hex(encode(request)), "12 02 69 31 30 00");
  request.archived.reset();
  EXPECT_EQ(to_hex(encode(request)), "12 02 69 31");
  const auto present = decode_ok<quorval::UpdateIdeaRequest>(hex("12 02 69 31 30 00"));
  ASSERT_TRUE(present.archived.has_value());
  EXPECT_FALSE(*present.archived);
  EXPECT_FALSE(decode_ok<quorval::UpdateIdeaRequest>(hex("12 02 69 31")).archived.has_value());
  EXPECT_NE(present.debug_text().find("archived: Some(false)"), std::string::npos);
}

TEST(CollabRpc, FieldForms) {
  EXPECT_EQ(to_hex(encode(quorval::FetchSessionMessagesRequest{.session_id = "s"})), "0A 01 73");
  // 4000000000 is above the largest signed 32-bit number, 2147483647, so it comes back intact only
  // if the field is unsigned throughout.
  quorval::FetchSessionMessagesRequest big{.page_size = 4000000000u};
  EXPECT_EQ(decode_ok<quorval::FetchSessionMessagesRequest>(encode(big)).page_size, 4000000000u);
  EXPECT_EQ(to_hex(encode(
                quorval::CreateSessionRequest{.session_type = quorval::SessionType::COLLAB, .team_id = "t"})),
            "08 02 12 01 74");
  EXPECT_EQ(encode(quorval::SessionPermissionModeResult{.accepted = true, .effective_mode = "full_access"}),
            cat({hex("08 01 12 0B"), text("full_access")}));
  // A present participant without content gives 12 00, and a missing one gives nothing. Presence
  // lies in the optional, not in whether any of its fields are set.
  quorval::JoinSessionRequest join{.session_id = "s", .participant = quorval::Participant{}};
  EXPECT_EQ(to_hex(encode(join)), "0A 01 73 12 00");
  join.participant.reset();
  EXPECT_EQ(to_hex(encode(join)), "0A 01 73");
}

// ---- broadcast envelopes ---------------------------------------------------

TEST(Broadcast, NotifyBytes) {
  // The event type has 18 characters, hence the length 12 in hex. The total is 2 + 18 + 4 = 24
  // bytes.
  const quorval::Notify notify{.event_type = "membership.refresh", .refresh_hint = "s1"};
  const Bytes expected = cat({hex("0A 12"), text("membership.refresh"), hex("12 02 73 31")});
  EXPECT_EQ(notify.encode_to_bytes(), expected);
  EXPECT_EQ(expected.size(), 24u);
}

// The body is a bytes field that holds a message encoded beforehand. On the wire it looks like a
// nested message, but the envelope does not know its type, so the reader has to choose what to
// decode it as.
TEST(Broadcast, LiveEventCarriesAnEncodedBody) {
  const quorval::Participant participant{.actor_id = "a1", .actor_type = quorval::ActorType::HUMAN};
  quorval::LiveEventEnvelope event{.event_type = "presence.left", .session_id = "s1"};
  event.body = participant.encode_to_bytes();
  const Bytes expected =
      cat({hex("12 0D"), text("presence.left"), hex("1A 02 73 31 32 06 0A 02 61 31 10 01")});
  EXPECT_EQ(event.encode_to_bytes(), expected);
  // Counts the hand-built expectation itself: 2 + 13 + 4 + 8 = 27, the last part being the body
  // with its key and length.
  EXPECT_EQ(expected.size(), 27u);
  // An empty body is the default of a bytes field and vanishes altogether, key included.
  event.body.clear();
  EXPECT_EQ(event.encode_to_bytes(), cat({hex("12 0D"), text("presence.left"), hex("1A 02 73 31")}));
  EXPECT_TRUE(quorval::LiveEventEnvelope{}.encode_to_bytes().empty());
}

// The arms use tags 1, 2 and 3 for created, updated and claimed. An arm without content still
// costs two bytes, while an event with no arm costs none.
TEST(Broadcast, IdeaEventArms) {
  quorval::IdeaEvent event;
  event.event = quorval::IdeaEvent::Claimed{{.claim_id = "c"}};
  EXPECT_EQ(to_hex(event.encode_to_bytes()), "1A 03 0A 01 63");
  event.event = quorval::IdeaEvent::Created{};
  EXPECT_EQ(to_hex(event.encode_to_bytes()), "0A 00");
  EXPECT_EQ(decode_ok<quorval::IdeaEvent>(hex("0A 00")), event);
  EXPECT_TRUE(quorval::IdeaEvent{}.encode_to_bytes().empty());

  // Created comes first and Claimed after it, so only the claim remains.
  const auto later = decode_ok<quorval::IdeaEvent>(hex("0A 00 1A 03 0A 01 63"));
  ASSERT_TRUE(later.event.has_value());
  EXPECT_EQ(std::get<quorval::IdeaEvent::Claimed>(*later.event).value.claim_id, "c");

  // Updated occurs twice in a row: first empty, then with an id. The second is merged into the
  // first.
  const auto merged = decode_ok<quorval::IdeaEvent>(hex("12 00 12 03 0A 01 78"));
  ASSERT_TRUE(merged.event.has_value());
  EXPECT_EQ(std::get<quorval::IdeaEvent::Updated>(*merged.event).value.idea_id, "x");

  // Tag 7 is not an arm here. It is skipped and leaves the event without one, equal to a default
  // event, so callers must be ready for an empty one-of after a successful decode.
  EXPECT_EQ(decode_ok<quorval::IdeaEvent>(hex("3A 02 0A 00")), quorval::IdeaEvent{});
}

// The path gives the message inside the arm (Claim) and then the one-of (event). The arm's own
// name, Claimed, does not appear.
TEST(Broadcast, IdeaEventErrorsNameTheOneof) {
  auto decoded = quorval::IdeaEvent::decode(hex("1A 03 0A 01 FF"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error().to_string(),
      "failed to decode Protobuf message: Claim.claim_id: IdeaEvent.event: invalid string value: data is not "
      "UTF-8 encoded");
}

TEST(Broadcast, SessionMessageEnvelope) {
  // Three states of one field follow: absent gives no bytes, present but empty gives 0A 00, and
  // filled gives its length and content.
  quorval::SessionMessageEnvelope envelope;
  EXPECT_TRUE(envelope.encode_to_bytes().empty());
  envelope.message = quorval::Message{};
  EXPECT_EQ(to_hex(envelope.encode_to_bytes()), "0A 00");
  envelope.message = quorval::Message{.message_id = "m1"};
  envelope.mention_actor_ids = {"a2"};
  EXPECT_EQ(to_hex(envelope.encode_to_bytes()), "0A 04 0A 02 6D 31 12 02 61 32");
  // A second occurrence of the message merges into the first.
  const auto merged = decode_ok<quorval::SessionMessageEnvelope>(hex("0A 04 0A 02 6D 31 0A 03 2A 01 68"));
  ASSERT_TRUE(merged.message.has_value());
  EXPECT_EQ(merged.message->message_id, "m1");
  EXPECT_EQ(merged.message->content, "h");
  auto bad = quorval::SessionMessageEnvelope::decode(hex("0A 03 0A 01 FF"));
  ASSERT_FALSE(bad.has_value());
  // The path starts at the innermost field, so the last entry is the field of the message that
  // decode was called on.
  EXPECT_EQ(bad.error().path().back(), (quorval::proto::PathEntry{"SessionMessageEnvelope", "message"}));
}

// ---- runtime event envelope and agent events -------------------------------

TEST(RuntimeEvents, EnvelopeWithOnlyARuntimeId) {
  // Without a payload arm the envelope is valid and simply carries none. The sequence is a plain
  // number and reads as 0 when it is missing.
  const kesh::Envelope envelope{.runtime_id = "rt"};
  EXPECT_EQ(to_hex(envelope.encode_to_bytes()), "0A 02 72 74");
  const auto back = decode_ok<kesh::Envelope>(hex("0A 02 72 74"));
  EXPECT_FALSE(back.payload.has_value());
  EXPECT_EQ(back.sequence, 0u);
}

// The model lies outside the one-of, so changing the arm from thinking to tool use does not touch
// it, even though it arrived between the two.
TEST(RuntimeEvents, LaterArmWinsAndModelStaysBeside) {
  // thinking "a", model "m", then tool_use with tool_id "t"
  const auto event = decode_ok<kesh::AcpEvent>(hex("0A 03 0A 01 61 82 01 01 6D 1A 03 0A 01 74"));
  ASSERT_TRUE(event.event.has_value());
  EXPECT_EQ(std::get<kesh::AcpEvent::ToolUse>(*event.event).value.tool_id, "t");
  EXPECT_EQ(event.model, "m");
  // The model has tag 16, the first tag to need a two-byte key (82 01), and is written after the
  // arm with tag 3.
  EXPECT_EQ(to_hex(encode(event)), "1A 03 0A 01 74 82 01 01 6D");
}

// Two one-ofs are nested, and the inner arm is empty. 0A 00 names the inner arm and 5A 02 wraps it
// as tag 11; if empty arms were left out, the kind of event would be lost.
TEST(RuntimeEvents, SessionEventArmIsWrittenWhenEmpty) {
  kesh::Envelope envelope;
  envelope.payload = kesh::Envelope::SessionEvent{{.event = kesh::SessionEvent::PromptAccepted{}}};
  EXPECT_EQ(to_hex(envelope.encode_to_bytes()), "5A 02 0A 00");
  EXPECT_EQ(decode_ok<kesh::Envelope>(hex("5A 02 0A 00")), envelope);
  EXPECT_EQ(to_hex(encode(kesh::HistoryBatch{.request_id = "q"})), "0A 01 71");
}

// Tags 8 and 12 are not arms of this event. The second even has content, which is skipped by its
// length and not examined.
TEST(RuntimeEvents, UnusedTagsAreSkipped) {
  EXPECT_FALSE(decode_ok<kesh::AcpEvent>(hex("42 00 62 02 0A 00")).event.has_value());
}

TEST(AgentEvents, OptionalFieldsKeepPresence) {
  kesh::AcpToolCallDiff diff{.path = "p", .old_text = ""};
  EXPECT_EQ(to_hex(encode(diff)), "0A 01 70 12 00");
  EXPECT_TRUE(decode_ok<kesh::AcpToolCallDiff>(hex("0A 01 70 12 00")).old_text.has_value());
  EXPECT_FALSE(decode_ok<kesh::AcpToolCallDiff>(hex("0A 01 70")).old_text.has_value());
  kesh::AcpToolCallLocation location{.line = 0};
  EXPECT_EQ(to_hex(encode(location)), "10 00");
  EXPECT_EQ(decode_ok<kesh::AcpToolCallLocation>(hex("10 00")).line, std::optional<std::uint32_t>(0));
  EXPECT_TRUE(encode(kesh::AcpOutput{}).empty());
}

// The payload holds one arm at a time, so what arrived before the last arm must not show through.
TEST(AgentEvents, ToolContentLaterArmWins) {
  const auto content = decode_ok<kesh::AcpToolCallContent>(hex("0A 02 0A 00 12 02 0A 00 22 00"));
  ASSERT_TRUE(content.payload.has_value());
  EXPECT_TRUE(std::holds_alternative<kesh::AcpToolCallContent::Diff>(*content.payload));
}

// Each input must come back byte for byte, a negative number included. Status numbers are passed
// on and not forced into the known set.
TEST(AgentEvents, StatusNumbersSurvive) {
  for (const char* bytes : {"10 09", "10 06", "10 FF FF FF FF FF FF FF FF FF 01"}) {
    const auto change = decode_ok<kesh::AcpStatusChange>(hex(bytes));
    EXPECT_EQ(to_hex(encode(change)), bytes);
  }
}

// The same byte FF is accepted in tag 2, a bytes field, and refused in tag 1, a string. The
// payload is not checked on decoding, so its user has to deal with invalid text.
TEST(AgentEvents, JsonPayloadIsBytesButStringsAreChecked) {
  EXPECT_EQ(decode_ok<kesh::AcpRawJson>(hex("12 01 FF")).json_payload, hex("FF"));
  EXPECT_FALSE(kesh::AcpRawJson::decode(hex("0A 01 FF")).has_value());
}

// The empty value of "input" is left out of its entry, which is then 7 bytes (2 + 5). The second
// entry is 2 + 4 + 2 + 5 = 13 bytes, hence 0D.
TEST(AgentEvents, ToolParamsMap) {
  kesh::AcpToolUse use;
  use.params = {{"input", ""}, {"path", "a.txt"}};
  EXPECT_EQ(to_hex(encode(use)), "22 07 0A 05 69 6E 70 75 74 22 0D 0A 04 70 61 74 68 12 05 61 2E 74 78 74");
}

// ---- workspace requests ----------------------------------------------------

TEST(WorkspaceRpc, ResultForms) {
  EXPECT_TRUE(encode(quorval::AddWorkspaceResult{}).empty());
  EXPECT_EQ(to_hex(encode(quorval::AddWorkspaceResult{.accepted = true})), "08 01");
  // The workspace has presence, so an empty one gives 1A 00 and must read back as present.
  quorval::AddWorkspaceResult with_workspace{.workspace = kesh::WorkspaceInfo{}};
  EXPECT_EQ(to_hex(encode(with_workspace)), "1A 00");
  EXPECT_EQ(decode_ok<quorval::AddWorkspaceResult>(hex("1A 00")), with_workspace);
  // A list of messages repeats its key for each element, with the length in between marking where
  // one workspace ends.
  quorval::FetchWorkspacesResult list{.workspaces = {{.workspace_id = "a"}, {.workspace_id = "b"}}};
  EXPECT_EQ(to_hex(encode(list)), "0A 03 0A 01 61 0A 03 0A 01 62");
  EXPECT_EQ(decode_ok<quorval::FetchWorkspacesResult>(encode(list)), list);
  EXPECT_EQ(decode_ok<quorval::RemoteToolInvokeResult>(hex("22 01 65 08 01")),
            decode_ok<quorval::RemoteToolInvokeResult>(hex("08 01 22 01 65")));
}

// ---- runtime commands ------------------------------------------------------

TEST(RuntimeCommands, EmptyArmsAreTwoBytes) {
  // Cancel and StopAgent carry no fields, so the command is told by its tag alone (2 or 6) and the
  // length is 0.
  kesh::AcpCommand cancel{.command = kesh::AcpCommand::Cancel{}};
  EXPECT_EQ(to_hex(encode(cancel)), "12 00");
  kesh::AcpCommand stop{.command = kesh::AcpCommand::StopAgent{}};
  EXPECT_EQ(to_hex(encode(stop)), "32 00");
  EXPECT_EQ(decode_ok<kesh::AcpCommand>(hex("32 00")), stop);
  kesh::RuntimeCommandEnvelope envelope{.acp_command = stop};
  // The envelope adds its own key and length around the command: 52 02, then 32 00.
  EXPECT_EQ(to_hex(envelope.encode_to_bytes()), "52 02 32 00");
}

// Here 52 is tag 10 of the command itself and not defined, while in the envelope above the same
// byte is acp_command. A tag has meaning only within its message.
TEST(RuntimeCommands, ArmsAboveNineAreSkipped) {
  const auto command = decode_ok<kesh::AcpCommand>(hex("52 00"));
  EXPECT_FALSE(command.command.has_value());
}

// The list may repeat a value: "u" stands at both ends and must come back twice, in place.
TEST(RuntimeCommands, PromptAttachmentsKeepOrderAndDuplicates) {
  kesh::AcpSendPrompt prompt{.text = "t", .attachment_urls = {"u", "v", "u"}};
  EXPECT_EQ(decode_ok<kesh::AcpSendPrompt>(encode(prompt)), prompt);
}

// The order follows this message's own tags, with worktree second, and differs from that of
// RuntimeStartRequest although many field names are shared.
TEST(RuntimeCommands, StartAgentDebugText) {
  kesh::AcpStartAgent start{.agent_type = kesh::AgentType::AGENT_TYPE_CLAUDE_CODE, .session_id = "s"};
  EXPECT_EQ(
      start.debug_text(),
      "AcpStartAgent { agent_type: ClaudeCode, worktree: \"\", initial_prompt: \"\", workspace_id: \"\", "
      "session_id: \"s\" }");
}

// Three messages deep, with the lengths 05, 03 and 01 each covering the rest. One-of and plain
// fields both add an entry to the path.
TEST(RuntimeCommands, ErrorPathGoesThroughTheCommand) {
  // acp_command { send_prompt { text = FF } }
  auto decoded = kesh::RuntimeCommandEnvelope::decode(hex("52 05 0A 03 0A 01 FF"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().to_string(),
            "failed to decode Protobuf message: AcpSendPrompt.text: AcpCommand.command: "
            "RuntimeCommandEnvelope.acp_command: invalid string value: data is not UTF-8 encoded");
}

// ---- presence --------------------------------------------------------------

TEST(Presence, LastWillCarriesNameAndTimeOnly) {
  // Flags that are false are not written, so a presence without them reads as offline. The sender
  // does not have to say so explicitly.
  const kesh::ActorPresence will{.display_name = "d", .timestamp = 5};
  EXPECT_EQ(to_hex(will.encode_to_bytes()), "12 01 64 18 05");
  const auto back = decode_ok<kesh::ActorPresence>(hex("12 01 64 18 05"));
  EXPECT_FALSE(back.online);
  EXPECT_FALSE(back.fast_liveness);
  EXPECT_TRUE(kesh::ActorPresence{}.encode_to_bytes().empty());
}

// Index 0 is a list element and is written as 00. Only plain fields leave out a zero; dropping it
// here would shift or lose entries.
TEST(Presence, ModelIndicesPackedOrNot) {
  kesh::WorktreeCatalog catalog{.model_indices = {0, 2}};
  EXPECT_EQ(to_hex(encode(catalog)), "12 02 00 02");
  EXPECT_EQ(decode_ok<kesh::WorktreeCatalog>(hex("10 00 10 02")), catalog);
}

// A plain enum has no presence, so a missing role and a role of 0 read the same, and the debug
// text shows the name of value 0.
TEST(Presence, PeerWithoutRoleReadsAsTheZeroValue) {
  const auto peer = decode_ok<kesh::PeerInfo>(hex("0A 01 70"));
  EXPECT_EQ(peer.role, kesh::MemberRole::MEMBER_ROLE_OWNER);
  EXPECT_EQ(peer.debug_text(),
            "PeerInfo { peer_id: \"p\", member_id: \"\", display_name: \"\", device_type: \"\", role: Owner, "
            "connected_at: 0 }");
}

// The path passes through two lists, live_sessions and pending_questions. It names the list fields
// but not the position of the element.
TEST(Presence, DeepErrorPath) {
  // live_sessions { pending_questions { request_id = FF } }
  auto decoded = kesh::ActorPresence::decode(hex("42 05 62 03 0A 01 FF"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().to_string(),
            "failed to decode Protobuf message: PendingQuestion.request_id: LiveSession.pending_questions: "
            "ActorPresence.live_sessions: invalid string value: data is not UTF-8 encoded");
  // The bad key is at the top level, before any field is known, so no path is given.
  EXPECT_EQ(quorval::proto::testing::decode_error_text<kesh::RuntimeInfo>(hex("00")),
            "failed to decode Protobuf message: invalid tag value: 0");
}

// ---- peer requests ---------------------------------------------------------

TEST(PeerRpc, EmptyForms) {
  // Empty as a message of its own, this result takes three bytes as an arm: the key 9A 02 (tag 35)
  // and length 0, which tell the caller what kind of answer it is.
  EXPECT_TRUE(encode(quorval::FetchPeersResult{}).empty());
  quorval::RpcResponse response;
  response.result = quorval::RpcResponse::FetchPeersResult{};
  EXPECT_EQ(to_hex(response.encode_to_bytes()), "9A 02 00");
  EXPECT_FALSE(decode_ok<quorval::AnnouncePeerRequest>(hex("12 01 74")).peer.has_value());
  EXPECT_TRUE(encode(quorval::AnnouncePeerResult{}).empty());
  // This request defines neither tag 1 nor tag 2, so fields sent there are skipped and the result
  // equals a default request.
  EXPECT_EQ(decode_ok<quorval::FetchPeersRequest>(hex("08 01 12 01 61")), quorval::FetchPeersRequest{});
}

// ---- RPC envelopes ---------------------------------------------------------

TEST(RpcEnvelopes, ResponseBytes) {
  EXPECT_TRUE(quorval::RpcResponse{}.encode_to_bytes().empty());
  EXPECT_EQ(to_hex(quorval::RpcResponse{.request_id = "r1", .success = true}.encode_to_bytes()),
            "0A 02 72 31 10 01");
  // Empty input is a valid envelope with no method or result, so whoever handles it has to check
  // for the arm before using it.
  EXPECT_FALSE(decode_ok<quorval::RpcRequest>({}).method.has_value());
  EXPECT_FALSE(decode_ok<quorval::RpcResponse>({}).result.has_value());
}

// The arm has tag 51: 51 << 3 | 2 = 410, more than the 127 that fit in one varint byte, hence 9A
// 03.
TEST(RpcEnvelopes, PingUsesATwoByteKey) {
  quorval::RpcRequest request{.method = quorval::RpcRequest::Ping{}};
  EXPECT_EQ(to_hex(encode(request)), "9A 03 00");
  EXPECT_EQ(decode_ok<quorval::RpcRequest>(hex("9A 03 00")), request);
}

// runtime_start is tag 30 (F2 01) and runtime_stop tag 31 (FA 01). Different tags replace each
// other, and the same tag twice fills in one message.
TEST(RpcEnvelopes, MethodArmsReplaceAndMerge) {
  const auto replaced = decode_ok<quorval::RpcRequest>(hex("F2 01 02 22 00 FA 01 03 0A 01 72"));
  ASSERT_TRUE(replaced.method.has_value());
  EXPECT_EQ(std::get<quorval::RpcRequest::RuntimeStop>(*replaced.method).value.runtime_id, "r");

  const auto merged = decode_ok<quorval::RpcRequest>(hex("F2 01 03 22 01 77 F2 01 03 32 01 73"));
  const auto& start = std::get<quorval::RpcRequest::RuntimeStart>(*merged.method).value;
  EXPECT_EQ(start.workspace_id, "w");
  EXPECT_EQ(start.session_id, "s");
}

// In a response tag 2 is the success flag, with these same bytes 10 01. A request has no such
// field and skips them.
TEST(RpcEnvelopes, TagTwoOfARequestIsUnknown) {
  EXPECT_EQ(decode_ok<quorval::RpcRequest>(hex("10 01")), quorval::RpcRequest{});
}

// The first input promises five bytes and holds one; the second sends the id as a number. Both
// fail in a known field and so name it, unlike errors in the key.
TEST(RpcEnvelopes, EnvelopeFieldErrors) {
  using quorval::proto::testing::decode_error_text;
  EXPECT_EQ(decode_error_text<quorval::RpcRequest>(hex("0A 05 61")),
            "failed to decode Protobuf message: RpcRequest.request_id: buffer underflow");
  EXPECT_EQ(decode_error_text<quorval::RpcRequest>(hex("08 01")),
            "failed to decode Protobuf message: RpcRequest.request_id: invalid wire type: Varint (expected "
            "LengthDelimited)");
}

// BA 02 is tag 39. Inside it, 1A 03 is one server item and 4A 01 FF its list of key names, so the
// error starts at the item and ends at the response.
TEST(RpcEnvelopes, ResultErrorPathFromTheItemOutwards) {
  // result arm 39 { mcp_servers { missing_env_keys = FF } }
  const Bytes bytes = hex("BA 02 05 1A 03 4A 01 FF");
  auto decoded = quorval::RpcResponse::decode(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error().to_string(),
      "failed to decode Protobuf message: AgentMcpInventoryItem.missing_env_keys: "
      "AgentCapabilityManagementResult.mcp_servers: RpcResponse.result: invalid string value: data is not "
      "UTF-8 encoded");
}

// Both the arm (CreateSession) and its message type (CreateSessionRequest) are shown, since arms
// of one request could share a type.
TEST(RpcEnvelopes, RequestDebugTextNamesTheArm) {
  quorval::RpcRequest request{.request_id = "r"};
  request.method = quorval::RpcRequest::CreateSession{{.session_type = quorval::SessionType::COLLAB}};
  EXPECT_EQ(
      request.debug_text(),
      "RpcRequest { request_id: \"r\", requester_client_id: \"\", requester_actor_id: \"\", "
      "method: Some(CreateSession(CreateSessionRequest { session_type: Collab, team_id: \"\", title: \"\", "
      "summary: \"\", invite_actor_ids: [], idea_id: \"\", sender_actor_id: \"\" })) }");
}

}  // namespace
