#pragma once

// The coding agent's JSON events as the daemon's agent events. Pure apart
// from the session's TranslateState; never fails: input that does not fit
// yields no event. Every event has an empty model and one variant set.
//
// translate_event, by the event's "type":
//   "message_end"          an assistant message that stopped "aborted": error
//                          "MessageAbortedError" (its errorMessage, else
//                          "Aborted"); stopped "error": the same when the
//                          errorMessage is abort-like, else the error is held
//                          in the state until the turn closes; else nothing
//   "message_update"       text/thinking deltas and ends (delta_or_end)
//   "extension_error"      error "pi extension error" (its "error" as text,
//                          else the whole event as JSON)
//   "tool_execution_start" tool use (in_progress), remembered as running
//   "tool_execution_end"   tool result, forgotten as running
//   anything else          nothing
//
// delta_or_end: a delta is emitted as it is and counted against its block
// (kind, contentIndex); an end emits only what the block's deltas did not
// (from a character boundary), so a fully streamed block ends silently.
//
// replay_entries: after a host crash, the stored session entries since the
// last known leaf as events: the unsent tails of assistant text and thinking
// blocks, and the results of tools still running.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/pi_rpc/translate_state.hpp"

namespace keshd::runtime::pi_rpc::translate {

std::vector<kesh::AcpEvent> translate_event(TranslateState& state, const nlohmann::ordered_json& event);

std::vector<kesh::AcpEvent> delta_or_end(TranslateState& state, bool thinking,
                                         const nlohmann::ordered_json& message_event, bool end);

std::vector<kesh::AcpEvent> replay_entries(TranslateState& state, const nlohmann::ordered_json& entries);

// "execute", "read", "edit", "search", "fetch" or "other" for a tool name (exact case).
std::string_view tool_kind(std::string_view tool_name);

}  // namespace keshd::runtime::pi_rpc::translate
