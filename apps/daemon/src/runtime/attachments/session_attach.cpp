/*
 * Recognises a successful attach answer in the output of an agent's tool call and turns it into an
 * AttachmentRecord. The tool-result parser filters by tool name and success, then hands each
 * candidate text to the JSON parser until one yields a record. The JSON parser reads its fields
 * through small lookup helpers that report a missing or mistyped value as nothing. No state is
 * kept between calls.
 */
#include "runtime/attachments/session_attach.hpp"

#include <variant>

#include "core/text.hpp"
#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::runtime::attachments {
namespace {

using quorval::records::JsonValue;

constexpr std::string_view kAttachTool = "session_attach_file";
constexpr std::string_view kDefaultMime = "application/octet-stream";

// The value of the first key of the pair that is present; the second is
// looked at only when the first is absent.
const JsonValue* first_present(const JsonValue& object, const char* first, const char* second) {
  if (auto it = object.find(first); it != object.end()) return &*it;
  if (auto it = object.find(second); it != object.end()) return &*it;
  return nullptr;
}

// A value of the wrong type counts as missing, and the other spelling is not tried again:
// {"fileName": 5, "file_name": "a.txt"} yields no name, so the whole answer is rejected.
std::optional<std::string> string_of(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Negative numbers, fractions and numeric strings give nothing, so a bad size leaves the record
// without one instead of rejecting it.
std::optional<std::uint64_t> whole_number(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<AttachmentRecord> parse_session_attach_json(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = quorval::records::parse_json(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonValue& object = *parsed;

  // Only the JSON boolean true passes; 1 or "true" is refused.
  auto ok = object.find("ok");
  if (ok == object.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;

  auto file_name = string_of(first_present(object, "fileName", "file_name"));
  if (!file_name) return std::nullopt;
  std::string mime_type =
      string_of(first_present(object, "mimeType", "mime_type")).value_or(std::string(kDefaultMime));
  std::string storage_path = string_of(first_present(object, "storagePath", "storage_path")).value_or("");
  std::string url;
  if (auto it = object.find("url"); it != object.end() && it->is_string()) url = it->get<std::string>();
  if (storage_path.empty() && url.empty()) return std::nullopt;

  // Designated initializers run in order, so the fallback copies url before the last one moves it
  // away. Swapping the two would leave the storage path reading a moved-from string.
  return AttachmentRecord{.file_name = std::move(*file_name),
                          .mime_type = std::move(mime_type),
                          .size_bytes = whole_number(object, "size"),
                          .storage_path = storage_path.empty() ? url : std::move(storage_path),
                          .url = std::move(url)};
}

std::optional<AttachmentRecord> parse_session_attach_tool_result(std::string_view tool_name,
                                                                 const kesh::AcpToolResult& result) {
  if (tool_name != kAttachTool || !result.success) return std::nullopt;
  if (auto record = parse_session_attach_json(result.summary)) return record;
  // Reached also when the summary holds text that is not an attach answer.
  if (!result.raw_output_json.empty()) {
    if (auto record = parse_session_attach_json(result.raw_output_json)) return record;
  }
  for (const kesh::AcpToolCallContent& item : result.content) {
    if (!item.payload) continue;
    const auto* text = std::get_if<kesh::AcpToolCallContent::Text>(&*item.payload);
    if (text == nullptr) continue;
    if (auto record = parse_session_attach_json(text->value.text)) return record;
  }
  return std::nullopt;
}

}  // namespace keshd::runtime::attachments
