/*
 * Shrinks tool calls and tool results inside an envelope before it is encoded for live transport;
 * other envelopes are encoded as they are. The work happens on a copy and in stages: JSON texts
 * and parameters are cut field by field, and if the encoded copy still exceeds kEnvelopeLimit, the
 * raw JSON is cut shorter and, as a last resort, cleared. JSON texts are parsed, trimmed by
 * member, capped as a whole and written back compactly, while text that does not parse is only cut
 * by length. Cuts fall between UTF-8 characters, whereas the size checks on whole documents count
 * bytes.
 */
#include "runtime/acp_live_transport/live_body.hpp"

#include <fmt/format.h>
#include <array>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/log.hpp"

namespace keshd::runtime::acp_live_transport {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::acp_live_transport";

// Members of a tool input that may carry whole files, patches or scripts.
constexpr std::array<std::string_view, 11> kBulkyInputMembers = {
    "content", "patch", "diff", "prompt", "old_string", "new_string",
    "text",    "body",  "data", "code",   "script"};
// Members a too-long document gives up first.
constexpr std::array<std::string_view, 4> kDroppedWhenCapped = {"output", "error", "content", "data"};
// The parameters a tool call keeps when its envelope is still too large.
constexpr std::array<std::string_view, 4> kKeptParams = {"filePath", "command", "name", "subagent_type"};

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Byte length of the first `chars` characters; npos when the text has no
// more than `chars` characters.
std::size_t cut_point(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes count, so a cut never splits a character: for "aéb" (4 bytes) and 2
    // characters the result is 3, the offset of "b".
    if (is_continuation_byte(text[i])) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return std::string_view::npos;
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw instead.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Malformed text gives a discarded value rather than an exception, so callers must test
// is_discarded() before using it.
Json parse(std::string_view text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The raw input of a tool call, cut member by member and capped.
std::string compact_tool_input_json(std::string_view text) {
  Json value = parse(text);
  if (value.is_discarded()) return truncate_chars(text, kJsonCap);
  if (value.is_object())
    for (std::string_view name : kBulkyInputMembers)
      truncate_field(value, name);
  // Many members that each pass the field cut can still add up to too much, hence the cap on the
  // whole.
  cap_json_value(value);
  return compact(value);
}

// Replaces `field` by `compacted(field)`; whether its byte length changed.
template <class Compact>
bool compact_in_place(std::string& field, Compact compacted) {
  if (field.empty()) return false;
  const std::size_t before = field.size();
  field = compacted(field);
  return field.size() != before;
}

// The per-field and per-document cuts; whether any length changed.
bool compact_fields(kesh::AcpToolResult& result) {
  return compact_in_place(result.raw_output_json, compact_tool_state_json);
}

bool compact_fields(kesh::AcpToolUse& call) {
  bool changed = compact_in_place(call.raw_input_json, compact_tool_input_json);
  // The call sits in the condition itself so that it runs even when the input has already changed;
  // joining the two with || would skip it.
  if (compact_in_place(call.raw_output_json, compact_tool_state_json)) changed = true;
  for (auto& [key, value] : call.params) {
    if (value.size() <= kFieldCut) continue;
    // Counted even when the value has few enough characters to stay as it is.
    value = truncate_chars(value, kFieldCut);
    changed = true;
  }
  return changed;
}

void second_stage(kesh::AcpToolResult& result) {
  result.raw_output_json = truncate_chars(result.raw_output_json, kSecondStageCut);
}

// The cut ignores JSON structure, so the raw texts may no longer parse after this stage.
void second_stage(kesh::AcpToolUse& call) {
  call.raw_input_json = truncate_chars(call.raw_input_json, kSecondStageCut);
  call.raw_output_json = truncate_chars(call.raw_output_json, kSecondStageCut);
  std::erase_if(call.params, [](const auto& entry) {
    for (std::string_view kept : kKeptParams)
      if (entry.first == kept) return false;
    return true;
  });
}

void third_stage(kesh::AcpToolResult& result) {
  result.raw_output_json.clear();
}

void third_stage(kesh::AcpToolUse& call) {
  call.raw_input_json.clear();
  call.raw_output_json.clear();
}

// `tool` must refer into `copy`: the stages edit it, and the envelope is measured again through
// `copy` after each cut.
template <class Tool>
std::vector<std::uint8_t> compacted_body(kesh::Envelope& copy, Tool& tool) {
  if (!compact_fields(tool)) return copy.encode_to_bytes();
  if (copy.encoded_len() > kEnvelopeLimit) {
    second_stage(tool);
    if (copy.encoded_len() > kEnvelopeLimit) third_stage(tool);
  }
  std::vector<std::uint8_t> body = copy.encode_to_bytes();
  log::debug(kLogTarget, "compacted ACP tool event for live transport",
             {{"compacted_len", std::to_string(body.size())}});
  return body;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = cut_point(text, max_chars);
  if (cut == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, cut));
  // The marker comes on top of max_chars, so a cut text is longer than the limit by the marker's
  // length.
  out += kTruncatedMarker;
  return out;
}

void truncate_field(Json& object, std::string_view name) {
  if (!object.is_object()) return;
  auto member = object.find(name);
  if (member == object.end()) return;
  if (member->is_string()) {
    const std::string& text = member->get_ref<const std::string&>();
    // `text` refers into *member, but truncate_chars builds a separate string before the
    // assignment replaces what it was read from.
    if (cut_point(text, kFieldCut) != std::string_view::npos) *member = truncate_chars(text, kFieldCut);
  } else if (member->is_object()) {
    if (compact(*member).size() > kFieldCut) *member = "[object truncated]";
  } else if (member->is_array()) {
    // The array becomes a string that keeps only its count, such as "[12 items truncated]".
    if (compact(*member).size() > kFieldCut) *member = fmt::format("[{} items truncated]", member->size());
  }
}

void cap_json_value(Json& value) {
  std::string text = compact(value);
  if (text.size() <= kJsonCap) return;
  if (value.is_object()) {
    for (std::string_view name : kDroppedWhenCapped)
      value.erase(std::string(name));
    text = compact(value);
    if (text.size() <= kJsonCap) return;
  }
  std::string cut = truncate_chars(text, kJsonCap);
  // Cut text with the marker appended rarely parses and is then kept as a JSON string. A document
  // over the cap in bytes but not in characters comes back from truncate_chars whole, and parsing
  // restores its structure.
  Json reparsed = parse(cut);
  if (reparsed.is_discarded())
    value = Json(std::move(cut));
  else
    value = std::move(reparsed);
}

std::string compact_tool_state_json(std::string_view text) {
  Json value = parse(text);
  if (value.is_discarded()) return truncate_chars(text, kJsonCap);
  if (value.is_object()) {
    value.erase("attachments");
    const auto input = value.find("input");
    bool names_file = false;
    if (input != value.end() && input->is_object()) {
      const auto path = input->find("filePath");
      names_file = path != input->end() && path->is_string() && !path->get_ref<const std::string&>().empty();
    }
    // A file's contents can be read from the file; the state need not carry them.
    const auto output = value.find("output");
    // With {"input":{"filePath":"/a"},"output":"x"} the output becomes "" but the member stays;
    // without a file path it is only cut to kFieldCut.
    if (names_file && output != value.end())
      *output = "";
    else
      truncate_field(value, "output");
    truncate_field(value, "error");
  }
  cap_json_value(value);
  return compact(value);
}

std::vector<std::uint8_t> prepare_acp_event_body_for_live(const kesh::Envelope& envelope) {
  const auto* carried =
      envelope.payload ? std::get_if<kesh::Envelope::AcpEvent>(&*envelope.payload) : nullptr;
  const kesh::AcpEvent* event = carried ? &carried->value : nullptr;
  const bool tool_event = event && event->event &&
                          (std::holds_alternative<kesh::AcpEvent::ToolUse>(*event->event) ||
                           std::holds_alternative<kesh::AcpEvent::ToolResult>(*event->event));
  if (!tool_event) return envelope.encode_to_bytes();

  kesh::Envelope copy = envelope;
  // Both dereferences rely on tool_event, which has established that the payload and its event are
  // present; the copy holds the same alternatives.
  kesh::AcpEvent::Event& arm = *std::get<kesh::Envelope::AcpEvent>(*copy.payload).value.event;
  if (auto* call = std::get_if<kesh::AcpEvent::ToolUse>(&arm)) return compacted_body(copy, call->value);
  return compacted_body(copy, std::get<kesh::AcpEvent::ToolResult>(arm).value);
}

}  // namespace keshd::runtime::acp_live_transport
