/*
 * Small readers over the agent's JSON that the translation code builds on. Members are looked up
 * through find_member, which answers null for a wrong type as well as for a missing key, so
 * callers can chain lookups without checking types first. The abort tests at the end work on plain
 * text.
 */
#include "runtime/pi_rpc/translate/json_text.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace keshd::runtime::pi_rpc::translate {
namespace {

std::string ascii_lowered_trim(std::string_view text) {
  return text::ascii_lower(text::trim(text));
}

}  // namespace

// The pointer refers into `value`, so it is valid only while that value lives and is not changed.
const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string json_value_to_string(const Json& value) {
  if (value.is_null()) return {};
  // Taken directly because dump() would add quotes and escapes: the JSON string "ls" gives ls,
  // while 5 gives "5" and an object gives its JSON text.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return compact_json(value);
}

std::string string_member(const Json& value, std::string_view key) {
  const Json* member = find_member(value, key);
  return member && member->is_string() ? member->get_ref<const std::string&>() : std::string();
}

// A member that is null gives an empty string, not none, so callers that need real text must test
// for both.
std::optional<std::string> member_text(const Json& value, std::string_view key) {
  const Json* member = find_member(value, key);
  if (!member) return std::nullopt;
  return json_value_to_string(*member);
}

std::map<std::string, std::string> params_from_args(const Json& args) {
  std::map<std::string, std::string> params;
  if (!args.is_object()) return params;
  for (const auto& [key, member] : args.items())
    params.insert_or_assign(key, json_value_to_string(member));
  return params;
}

std::string tool_result_text(const Json* value) {
  if (!value) return {};
  const Json* content = find_member(*value, "content");
  if (!content || !content->is_array()) return {};
  std::string joined;
  // Tracks items, not text, so an empty item still takes a line: "a", "" and "b" give "a\n\nb".
  bool first = true;
  for (const Json& item : *content) {
    if (string_member(item, "type") != "text") continue;
    const Json* text = find_member(item, "text");
    if (!text || !text->is_string()) continue;
    if (!first) joined += '\n';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

std::string truncate_tool_summary(std::string summary) {
  // The limit counts characters but the cut is in bytes, so the size of the leading part is used
  // and no character is split. The dots come on top of the limit: a cut summary has 20003
  // characters.
  const std::size_t cut = text::first_chars(summary, kToolSummaryChars).size();
  if (cut == summary.size()) return summary;
  summary.resize(cut);
  summary += "...";
  return summary;
}

bool is_abort_like_detail(std::string_view text) {
  const std::string t = ascii_lowered_trim(text);
  static constexpr std::array<std::string_view, 4> kPhrases = {"operation was aborted", "messageaborted",
                                                               "request was aborted", "aborterror"};
  // The bare word must be the whole text, whereas the phrases may stand anywhere: "AbortError:
  // stopped" matches, "connection aborted by peer" does not.
  if (t == "aborted") return true;
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&](std::string_view phrase) { return t.find(phrase) != std::string::npos; });
}

bool is_abort_like_tool_result(std::string_view text) {
  const std::string t = ascii_lowered_trim(text);
  if (t.empty()) return false;
  if (t == "aborted" || t == "command aborted" || t == "operation aborted") return true;
  return is_abort_like_detail(text);
}

}  // namespace keshd::runtime::pi_rpc::translate
