#pragma once

// The agent events of the extension's dialogs, and what the daemon reads
// from them. Two markers are agreed with the agent extension:
//   "quorval.always-pattern="  a line of a confirmation's message: the
//                              pattern an "always" answer makes permanent
//   "quorval.question="        the start of a selection dialog's title,
//                              followed by the question as a JSON object
//
// permission_request_event: request_id = the dialog id, tool_name = the
// title (else "confirm"), params "message" (the message without its marker
// lines, when anything is left) and "requester_actor_id" (when known);
// options "once", ["always" when the title or message mentions "always"],
// "reject".
//
// extract_always_pattern: the value of the LAST marker line, trimmed; none
// when that value is empty or no line is marked. It is only the pattern the
// host proposed: whether it may be stored is decided where the rules file
// is written, which refuses patterns that could approve another command.
//
// parse_question_payload: the JSON object after the question marker; none
// for any other title, invalid JSON or JSON that is no object.
// question_asked_event: raw JSON "question_asked" with {"id", "questions",
// "tool": {"callID"}}.
//
// Lines are split at "\n" with one trailing "\r" removed from each.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::pi_rpc::translate {

inline constexpr std::string_view kAlwaysPatternMarker = "quorval.always-pattern=";
inline constexpr std::string_view kQuestionMarker = "quorval.question=";

kesh::AcpEvent permission_request_event(const nlohmann::ordered_json& request,
                                        std::optional<std::string_view> requester_actor_id);

std::optional<std::string> extract_always_pattern(std::string_view message);

std::optional<nlohmann::ordered_json> parse_question_payload(std::string_view title);

kesh::AcpEvent question_asked_event(std::string_view request_id, const nlohmann::ordered_json& payload);

}  // namespace keshd::runtime::pi_rpc::translate
