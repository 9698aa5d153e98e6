#pragma once

// Builders of the agent events that the host output reader and the turn close
// make themselves. Each event has an empty model and exactly one variant set.
//
//   error_event(code, detail)        error {message: code, details: detail}
//   aborted_turn_error(detail)       error_event("MessageAbortedError", detail)
//   compaction_event(method, body)   raw JSON {method, compact JSON of body}
//   session_title_event(title)       raw JSON {"session_title", the title's bytes as they are}
//   turn_idle_event()                status change Active -> Idle, the last event of every turn

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::pi_rpc::translate {

inline constexpr std::string_view kMessageAbortedError = "MessageAbortedError";
inline constexpr std::string_view kExtensionError = "pi extension error";
inline constexpr std::string_view kModelProviderError = "model provider error";

kesh::AcpEvent error_event(std::string_view code, std::string detail);
kesh::AcpEvent aborted_turn_error(std::string_view detail);
kesh::AcpEvent compaction_event(std::string_view method, const nlohmann::ordered_json& payload);
kesh::AcpEvent session_title_event(std::string_view title);
kesh::AcpEvent turn_idle_event();

// A raw JSON event with these payload bytes.
kesh::AcpEvent raw_json_event(std::string_view method, std::string_view payload);

}  // namespace keshd::runtime::pi_rpc::translate
