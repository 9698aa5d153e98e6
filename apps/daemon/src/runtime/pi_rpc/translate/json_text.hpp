#pragma once

// How the translation reads the agent's JSON leniently: a missing or
// mistyped member reads as absent or empty, never as an error.
//
//   compact_json(v)           compact JSON text; empty when v cannot be written
//                             (a string that is not UTF-8)
//   json_value_to_string(v)   null -> "", a string -> its content, else compact_json
//   string_member(v, key)     the member when v is an object and it is a string, else ""
//   member_text(v, key)       json_value_to_string of the member; none when absent
//   params_from_args(obj)     key -> json_value_to_string of each member
//   tool_result_text(v)       the "text" items of v's "content" array joined by "\n"
//   truncate_tool_summary(s)  beyond 20000 characters: the first 20000 and "..."
//   is_abort_like_detail(t)   trimmed and ASCII-lowered t holds "operation was
//                             aborted", "messageaborted", "request was aborted"
//                             or "aborterror", or is "aborted"
//   is_abort_like_tool_result(t)  also "command aborted" and "operation aborted";
//                             never for blank t
//
// Characters are Unicode scalar values of the UTF-8 text.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace keshd::runtime::pi_rpc::translate {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kToolSummaryChars = 20000;

std::string compact_json(const Json& value);
std::string json_value_to_string(const Json& value);
std::string string_member(const Json& value, std::string_view key);
std::optional<std::string> member_text(const Json& value, std::string_view key);
std::map<std::string, std::string> params_from_args(const Json& args);
std::string tool_result_text(const Json* value);
std::string truncate_tool_summary(std::string text);
bool is_abort_like_detail(std::string_view text);
bool is_abort_like_tool_result(std::string_view text);

// The member of an object, or null when `value` is no object or lacks it.
const Json* find_member(const Json& value, std::string_view key);

}  // namespace keshd::runtime::pi_rpc::translate
