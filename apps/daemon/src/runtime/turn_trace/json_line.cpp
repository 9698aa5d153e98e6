/*
 * Appends one JSON object to the caller's string and does the escaping by hand. Keys and string
 * values pass through the same escaping method, which remembers the first invalid text instead of
 * returning an error. Only close() reports that failure, so it has to come last, and its result
 * tells the caller whether to keep the line. Long payloads are cut in the middle, on character
 * boundaries.
 */
#include "runtime/turn_trace/json_line.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_depth.hpp"
#include "quorval/types/text.hpp"

namespace keshd::runtime::turn_trace {
namespace {

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view head_of(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // text[end] is the first byte left out; while it continues a character, the cut moves back to
  // where that character starts. With limit 4, "abc" plus a 3-byte character goes from 4 to 3 and
  // keeps "abc".
  while (end > 0 && is_continuation_byte(text[end]))
    --end;
  return text.substr(0, end);
}

// The longest suffix of at most `limit` bytes that begins on a character boundary.
std::string_view tail_of(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  // Here the cut moves forward past the rest of a split character: the same 6 bytes with limit 2
  // go from 4 to 6 and give an empty tail.
  while (start < text.size() && is_continuation_byte(text[start]))
    ++start;
  return text.substr(start);
}

// A listed key keeps its own name in front, so raw_input and raw_output can both be cut in one
// object without repeating a key.
std::string original_size_key(std::string_view key) {
  for (std::string_view known : {"raw_input", "raw_output", "description", "summary", "message", "details"})
    if (key == known) return std::string(key) + "_original_size";
  return "original_size";
}

}  // namespace

JsonLine::JsonLine(std::string& buffer) : buffer_(buffer) {
  buffer_ += '{';
}

void JsonLine::key(std::string_view name) {
  if (!first_) buffer_ += ',';
  first_ = false;
  string_value(name);
  buffer_ += ':';
}

void JsonLine::string_value(std::string_view value) {
  if (!quorval::types::text::is_valid_utf8(value)) {
    if (failure_.empty()) failure_ = "a text of the event is not valid UTF-8";
    // The empty string gives the key a value, so later keys can still follow; only the first
    // failure is kept.
    buffer_ += "\"\"";
    return;
  }
  buffer_ += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        buffer_ += "\\\"";
        break;
      case '\\':
        buffer_ += "\\\\";
        break;
      case '\b':
        buffer_ += "\\b";
        break;
      case '\f':
        buffer_ += "\\f";
        break;
      case '\n':
        buffer_ += "\\n";
        break;
      case '\r':
        buffer_ += "\\r";
        break;
      case '\t':
        buffer_ += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          buffer_ += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          buffer_ += c;
    }
  }
  buffer_ += '"';
}

void JsonLine::unsigned_number(std::string_view name, std::uint64_t value) {
  key(name);
  buffer_ += std::to_string(value);
}

void JsonLine::signed_number(std::string_view name, std::int64_t value) {
  key(name);
  buffer_ += std::to_string(value);
}

void JsonLine::boolean(std::string_view name, bool value) {
  key(name);
  buffer_ += value ? "true" : "false";
}

void JsonLine::string(std::string_view name, std::string_view value) {
  key(name);
  string_value(value);
}

void JsonLine::payload(std::string_view name, std::string_view value, bool as_json) {
  if (value.empty()) return;
  if (value.size() <= kValueLimit) {
    key(name);
    if (!as_json || !is_json_value(value)) {
      string_value(value);
    } else if (value.find('\n') == std::string_view::npos) {
      // JSON without a line feed is copied byte for byte, which keeps its spacing and the spelling
      // of its numbers.
      buffer_ += value;
    } else if (std::optional<std::string> compact = compact_json(value)) {
      buffer_ += *compact;  // keeps the line one line
    } else {
      string_value(value);
    }
    return;
  }
  // Cut: always a string, even where JSON was asked for.
  const std::string note = fmt::format("\n…[{} bytes truncated]…\n", value.size());
  key(name);
  // Head and tail together hold at most kValueLimit bytes, so they cannot overlap in a longer
  // value: of 262145 bytes, at least one is left out.
  const std::string_view head = head_of(value, kHeadTailBytes);
  const std::string_view tail = tail_of(value, kHeadTailBytes);
  std::string cut;
  cut.reserve(head.size() + note.size() + tail.size());
  cut.append(head).append(note).append(tail);
  string_value(cut);
  unsigned_number(original_size_key(name), value.size());
}

std::expected<void, std::string> JsonLine::close() {
  buffer_ += "}\n";
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

bool is_json_value(std::string_view text) {
  // The parser skips a leading byte-order mark, which would then be copied
  // into the line and spoil it.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  return !json_depth::fault(text, kMaxJsonDepth);
}

std::optional<std::string> compact_json(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end()).dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
}

}  // namespace keshd::runtime::turn_trace
