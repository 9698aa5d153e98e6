// Our codec against protoc's, on the quorval and kesh schemas.

#include <gtest/gtest.h>

#include "protoc_oracle.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"

namespace {

using quorval::proto::testing::expect_agrees_with_protoc;
using quorval::proto::testing::package_schema;

// The payload is an AcpEvent whose event is a ToolUse, so two choices are nested. The helper
// compares the C++ value and the text format through bytes in both directions, so a field added to
// one must be added to the other.
TEST(ProtocOracle, EnvelopeWithAToolUseAndADiff) {
  // With a single params entry there is just one order to write it in, so the default byte
  // comparison can stay on. With two entries protoc's order is not fixed, and the call would have
  // to pass same_bytes = false.
  kesh::AcpToolUse use{.tool_id = "call-1",
                       .tool_name = "edit",
                       .description = "Edit src/main.cpp",
                       .params = {{"path", "src/main.cpp"}},
                       .tool_kind = "edit",
                       .raw_input_json = R"({"path":"src/main.cpp"})",
                       .status = "in_progress"};
  // The outer braces build the payload alternative and the inner ones the message it carries. The
  // same double braces recur below where a choice is filled in place.
  use.content.push_back({.payload = kesh::AcpToolCallContent::Diff{
                             {.path = "src/main.cpp", .old_text = "int a;", .new_text = "int b;"}}});
  // A repeated field keeps its order on the wire, so the Diff must come before the Text in the
  // text format as well.
  use.content.push_back({.payload = kesh::AcpToolCallContent::Text{{.text = "ok"}}});
  use.locations.push_back({.path = "src/main.cpp", .line = 3});
  kesh::Envelope envelope{
      .runtime_id = "rt-1",
      .actor_id = "actor",
      .timestamp = 1700000000,
      .sequence = 42,
      .turn_id = "turn-7",
      .payload = kesh::Envelope::AcpEvent{{.event = kesh::AcpEvent::ToolUse{use}, .model = "m1"}}};
  expect_agrees_with_protoc(package_schema("kesh/envelope.proto"), "kesh.Envelope",
                            R"(runtime_id: "rt-1" actor_id: "actor" timestamp: 1700000000 sequence: 42
                               turn_id: "turn-7"
                               acp_event {
                                 tool_use {
                                   tool_id: "call-1" tool_name: "edit" description: "Edit src/main.cpp"
                                   params { key: "path" value: "src/main.cpp" }
                                   tool_kind: "edit" raw_input_json: "{\"path\":\"src/main.cpp\"}"
                                   content { diff { path: "src/main.cpp" old_text: "int a;" new_text: "int b;" } }
                                   content { text { text: "ok" } }
                                   locations { path: "src/main.cpp" line: 3 }
                                   status: "in_progress"
                                 }
                                 model: "m1"
                               })",
                            envelope);
}

// An Envelope contains a HistoryBatch that in turn contains Envelopes, so encoding and decoding
// recurse through the same type. The size of an embedded message is written before its body, so a
// wrong inner length would throw off everything around it.
TEST(ProtocOracle, HistoryBatchHoldsEnvelopes) {
  kesh::HistoryBatch batch{.request_id = "h", .has_more = true, .next_after_sequence = 9};
  // actor_id, timestamp and turn_id stay at their defaults and are absent from the text, so the
  // byte comparison also demands that our encoder writes nothing for them.
  batch.events.push_back(
      {.runtime_id = "rt",
       .sequence = 9,
       .payload = kesh::Envelope::AcpEvent{{.event = kesh::AcpEvent::Output{{.text = "hi"}}}}});
  kesh::Envelope envelope{
      .runtime_id = "rt",
      .payload = kesh::Envelope::SessionEvent{{.event = kesh::SessionEvent::HistoryBatch{batch}}}};
  expect_agrees_with_protoc(package_schema("kesh/envelope.proto"), "kesh.Envelope",
                            R"(runtime_id: "rt" session_event { history_batch {
                                 request_id: "h" events { runtime_id: "rt" sequence: 9 acp_event { output { text: "hi" } } }
                                 has_more: true next_after_sequence: 9 } })",
                            envelope);
}

// The text names the agent type and the C++ side uses the enumerator, so the number behind
// AGENT_TYPE_PI must be the same in our header and in the schema. A difference shows up both in
// the decoded value and in the bytes.
TEST(ProtocOracle, RuntimeStartRequest) {
  quorval::RuntimeStartRequest start{.agent_type = kesh::AgentType::AGENT_TYPE_PI,
                                     .initial_prompt = "go",
                                     .workspace_id = "ws",
                                     .session_id = "s1",
                                     .remote_tool_capabilities = {"a", "b"},
                                     .fork_from = quorval::RuntimeForkFrom{.parent_session_id = "p"},
                                     .permission_mode = "default"};
  quorval::RpcRequest request{
      .request_id = "r1", .requester_actor_id = "actor", .method = quorval::RpcRequest::RuntimeStart{start}};
  expect_agrees_with_protoc(package_schema("quorval/rpc.proto"), "quorval.RpcRequest",
                            R"(request_id: "r1" requester_actor_id: "actor"
                               runtime_start { agent_type: AGENT_TYPE_PI initial_prompt: "go" workspace_id: "ws"
                                 session_id: "s1" remote_tool_capabilities: ["a", "b"] fork_from { parent_session_id: "p" }
                                 permission_mode: "default" })",
                            request);
}

// attachment_urls holds the same text twice. A repeated field is a list and not a set, so both
// entries must survive encoding and decoding.
TEST(ProtocOracle, RuntimeCommandInsideARequest) {
  kesh::RuntimeCommandEnvelope command{
      .runtime_id = "rt",
      .command_id = "c1",
      .timestamp = 5,
      .acp_command = kesh::AcpCommand{
          .command = kesh::AcpCommand::SendPrompt{{.text = "hello", .attachment_urls = {"u1", "u1"}}}}};
  quorval::RpcRequest request{
      .method = quorval::RpcRequest::RuntimeCommand{{.session_id = "s", .envelope = command}}};
  expect_agrees_with_protoc(package_schema("quorval/rpc.proto"), "quorval.RpcRequest",
                            R"(runtime_command { session_id: "s" envelope { runtime_id: "rt" command_id: "c1"
                                 timestamp: 5 acp_command { send_prompt { text: "hello" attachment_urls: ["u1", "u1"] } } } })",
                            request);
}

TEST(ProtocOracle, ResponseWithASession) {
  quorval::SessionInfo info{
      .session_id = "s1", .session_type = quorval::SessionType::COLLAB, .created_at = 7};
  // The second participant's actor_type is the bare number -1 on both sides, and it must come back
  // unchanged rather than fall back to a default. A negative enum is sign-extended to 64 bits and
  // takes a ten-byte varint, so a shorter 32-bit form would break the byte comparison.
  info.participants = {{.actor_id = "a1", .actor_type = quorval::ActorType::HUMAN, .joined_at = 1700000000},
                       {.actor_id = "a2", .actor_type = static_cast<quorval::ActorType>(-1)}};
  quorval::RpcResponse response{
      .request_id = "r1", .success = true, .result = quorval::RpcResponse::SessionInfo{info}};
  expect_agrees_with_protoc(
      package_schema("quorval/rpc.proto"), "quorval.RpcResponse",
      R"(request_id: "r1" success: true session_info { session_id: "s1" session_type: COLLAB
                                 created_at: 7 participants { actor_id: "a1" actor_type: HUMAN joined_at: 1700000000 }
                                 participants { actor_id: "a2" actor_type: -1 } })",
      response);
}

// One list mixes a named action with the bare number 42. Decoding must keep 42 in second place,
// neither dropping it nor mapping it to another action.
TEST(ProtocOracle, CapabilityResult) {
  using A = quorval::AgentCapabilityAction;
  quorval::AgentCapabilityManagementResult result{
      .capabilities =
          quorval::AgentManagementCapabilities{.protocol_version = 1,
                                               .skill_actions = {A::LIST_INVENTORY, static_cast<A>(42)}},
      .status = "ok"};
  // mcp_servers is filled after status here but stands before it in the text. That makes no
  // difference, since the order in which separate fields are set does not reach the wire; only the
  // order inside a repeated field counts.
  result.mcp_servers.push_back({.id = "m", .missing_env_keys = {"TOKEN"}, .read_only = true});
  quorval::RpcResponse response{.result = quorval::RpcResponse::AgentCapabilityManagementResult{result}};
  expect_agrees_with_protoc(package_schema("quorval/rpc.proto"), "quorval.RpcResponse",
                            R"(agent_capability_management_result {
                                 capabilities { protocol_version: 1 skill_actions: [LIST_INVENTORY, 42] }
                                 mcp_servers { id: "m" missing_env_keys: "TOKEN" read_only: true } status: "ok" })",
                            response);
}

TEST(ProtocOracle, Presence) {
  kesh::ActorPresence presence{.online = true,
                               .display_name = "daemon",
                               .timestamp = 100,
                               .active_agent_type = kesh::AgentType::AGENT_TYPE_PI,
                               .backend_health = kesh::AgentHostHealth::AGENT_HOST_HEALTH_READY,
                               .catalog_models = {{.id = "m1", .display_name = "Model"}},
                               .fast_liveness = true};
  kesh::LiveSession live{.session_id = "s1",
                         .lifecycle = kesh::RuntimeLifecycle::RUNTIME_LIFECYCLE_ACTIVE,
                         .status = kesh::AgentStatus::AGENT_STATUS_IDLE};
  // Permissions and questions must be added before live goes into live_sessions below: push_back
  // copies it, so later changes to live would not reach presence.
  live.pending_permissions.push_back(
      {.request_id = "p1",
       .tool_name = "confirm",
       .params = {{"cmd", "ls"}},
       .options = {{.option_id = "once", .kind = "allow_once", .name = "Allow once"}}});
  live.pending_questions.push_back({.request_id = "q1", .payload_json = "{}"});
  presence.live_sessions.push_back(live);
  // The index 0 must be written although it equals the default. Leaving out zeros applies to
  // single fields; in a list it would turn {0, 3} into {3}.
  presence.worktrees.push_back({.worktree = "main", .model_indices = {0, 3}});
  expect_agrees_with_protoc(
      package_schema("kesh/presence.proto"), "kesh.ActorPresence",
      R"(online: true display_name: "daemon" timestamp: 100 active_agent_type: AGENT_TYPE_PI
                               backend_health: AGENT_HOST_HEALTH_READY catalog_models { id: "m1" display_name: "Model" }
                               worktrees { worktree: "main" model_indices: [0, 3] }
                               live_sessions { session_id: "s1" lifecycle: RUNTIME_LIFECYCLE_ACTIVE status: AGENT_STATUS_IDLE
                                 pending_permissions { request_id: "p1" tool_name: "confirm" params { key: "cmd" value: "ls" }
                                   options { option_id: "once" kind: "allow_once" name: "Allow once" } }
                                 pending_questions { request_id: "q1" payload_json: "{}" } }
                               fast_liveness: true)",
      presence);
}

// The body of a LiveEventEnvelope is a bytes field, so protoc treats the encoded IdeaEvent inside
// it as opaque data. That is why the idea is checked by itself first. A failed ASSERT in the
// helper returns from the helper alone, so the envelope check still runs.
TEST(ProtocOracle, IdeaEventAndLiveEvent) {
  quorval::IdeaEvent idea{.event = quorval::IdeaEvent::Updated{
                              {.idea_id = "i", .status = quorval::IdeaStatus::DONE, .archived = true}}};
  expect_agrees_with_protoc(package_schema("quorval/broadcast.proto"), "quorval.IdeaEvent",
                            R"(updated { idea_id: "i" status: DONE archived: true })", idea);
  quorval::LiveEventEnvelope live{
      .event_id = "e", .event_type = "idea.updated", .sent_at = 3, .body = idea.encode_to_bytes()};
  // The body literal spells out the encoded idea with escapes, so it must be brought up to date
  // when the idea above or its schema changes.
  expect_agrees_with_protoc(
      package_schema("quorval/broadcast.proto"), "quorval.LiveEventEnvelope",
      R"(event_id: "e" event_type: "idea.updated" sent_at: 3 body: "\022\007\n\001i(\003X\001")", live);
}

}  // namespace
