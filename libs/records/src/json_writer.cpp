/*
 * Appends JSON text to a string as a caller issues begin, key, value and end calls. Each value or
 * key first goes through one shared step that places commas and, in pretty style, line breaks and
 * indentation. That step relies on a stack with one character per open container, '1' once it
 * holds something, and on a flag set between a key and its value. Begin and end calls must
 * therefore pair up, and a key must be followed by its value.
 */
#include "quorval/records/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "float_text.hpp"

namespace quorval::records {

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The unsigned cast keeps bytes from 0x80 up out of the control range, so UTF-8 sequences are
    // copied unchanged.
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run of plain bytes since the last escape; start then skips the byte being
    // escaped.
    out.append(value, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value, start);
  out.push_back('"');
}

void JsonWriter::before_value() {
  // key() has already written the comma and indentation for this member, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;  // the top-level value
  if (has_value_.back() == '1') out_.push_back(',');
  has_value_.back() = '1';
  if (style_ == JsonStyle::pretty) {
    out_.push_back('\n');
    out_.append(has_value_.size() * 2, ' ');
  }
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  has_value_.push_back('0');
}

void JsonWriter::close(char bracket) {
  bool had_value = has_value_.back() == '1';
  // Popping first makes the closing bracket line up with the line that opened the container. An
  // empty container skips the line break and stays as [] or {}.
  has_value_.pop_back();
  if (style_ == JsonStyle::pretty && had_value) {
    out_.push_back('\n');
    out_.append(has_value_.size() * 2, ' ');
  }
  out_.push_back(bracket);
}

void JsonWriter::begin_object() {
  open('{');
}
void JsonWriter::end_object() {
  close('}');
}
void JsonWriter::begin_array() {
  open('[');
}
void JsonWriter::end_array() {
  close(']');
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == JsonStyle::pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
}

void JsonWriter::bool_value(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_value(std::uint64_t value) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonWriter::signed_value(std::int64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonWriter::float_value(double value) {
  before_value();
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  detail::append_shortest_float(out_, value);
}

void JsonWriter::string_value(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

}  // namespace quorval::records
