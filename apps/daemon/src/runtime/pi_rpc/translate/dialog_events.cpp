/*
 * Turns the extension's confirmation and selection dialogs into agent events and reads back the
 * values carried by their markers. A confirmation passes through permission_request_event, which
 * hides the marker lines from the shown message, while extract_always_pattern reads the same raw
 * message to get the pattern. A selection title goes first through parse_question_payload, whose
 * object is then handed to question_asked_event. The functions hold no state, and input that does
 * not fit gives an empty value instead of an exception.
 */
#include "runtime/pi_rpc/translate/dialog_events.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::translate {
namespace {

// The views point into `text`, so they must not outlive it. There is at least one line, even for
// an empty text, and a final line feed adds an empty one: "a\r\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) return lines;
    text.remove_prefix(feed + 1);
  }
}

bool is_marker_line(std::string_view line) {
  return text::trim(line).starts_with(kAlwaysPatternMarker);
}

// "always" in any case. Lower-casing ASCII letters is enough: no other
// character lower-cases into one of the letters of "always".
bool mentions_always(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lowered.find("always") != std::string::npos;
}

std::string message_without_markers(std::string_view message) {
  std::string kept;
  // A flag and not kept.empty(), because the first kept line may itself be blank and its line
  // break must survive.
  bool first = true;
  for (std::string_view line : split_lines(message)) {
    if (is_marker_line(line)) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return std::string(quorval::types::text::trim_end(kept));
}

kesh::AcpPermissionOption option(std::string_view id, std::string_view kind, std::string_view name) {
  return kesh::AcpPermissionOption{
      .option_id = std::string(id), .kind = std::string(kind), .name = std::string(name)};
}

}  // namespace

kesh::AcpEvent permission_request_event(const Json& request,
                                        std::optional<std::string_view> requester_actor_id) {
  const std::string id = string_member(request, "id");
  const Json* title_member = find_member(request, "title");
  const bool has_title = title_member && title_member->is_string();
  const std::string title = has_title ? title_member->get_ref<const std::string&>() : std::string();
  const std::string message = string_member(request, "message");

  kesh::AcpPermissionRequest permission;
  permission.request_id = id;
  permission.tool_name = title.empty() ? "confirm" : title;
  if (std::string shown = message_without_markers(message); !shown.empty())
    permission.params.emplace("message", std::move(shown));
  if (requester_actor_id && !requester_actor_id->empty())
    permission.params.emplace("requester_actor_id", std::string(*requester_actor_id));
  permission.options.push_back(option("once", "allow_once", "Allow once"));
  // The raw message is searched, not the shown one. The marker itself contains "always", so a
  // message with a marker line gets this option even when the visible text never says the word.
  // The space keeps a title ending in "al" and a message starting with "ways" from matching.
  if (mentions_always(title + " " + message))
    permission.options.push_back(option("always", "allow_always", "Always allow"));
  permission.options.push_back(option("reject", "reject_once", "Reject"));

  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::PermissionRequest{std::move(permission)};
  return event;
}

std::optional<std::string> extract_always_pattern(std::string_view message) {
  const std::vector<std::string_view> lines = split_lines(message);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string_view trimmed = text::trim(*line);
    if (!trimmed.starts_with(kAlwaysPatternMarker)) continue;
    const std::string_view value = text::trim(trimmed.substr(kAlwaysPatternMarker.size()));
    // An empty last marker ends the search, and an earlier marker with a value is not used in its
    // place: "quorval.always-pattern=ls" followed by "quorval.always-pattern=" gives none.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<Json> parse_question_payload(std::string_view title) {
  if (title.size() <= 16 || !title.starts_with(kQuestionMarker)) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value. A title that is only the
  // marker ends there too, since an empty text is not JSON.
  Json payload = Json::parse(title.substr(kQuestionMarker.size()), nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  return payload;
}

kesh::AcpEvent question_asked_event(std::string_view request_id, const Json& payload) {
  Json body = Json::object();
  body["id"] = std::string(request_id);
  const Json* questions = find_member(payload, "questions");
  // A "questions" member is copied whatever its type; only a missing one becomes an empty array.
  body["questions"] = questions ? *questions : Json::array();
  body["tool"] = Json{{"callID", string_member(payload, "toolCallId")}};
  return raw_json_event("question_asked", compact_json(body));
}

}  // namespace keshd::runtime::pi_rpc::translate
