#pragma once

// Writes JSON text the way the system writes it: compact (no white space) or
// pretty (two-space indentation, ": " after keys, "[]" and "{}" for empty
// containers). Strings escape only what JSON requires; floats use their
// shortest form; not-a-number and infinities are written as null.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorval::records {

enum class JsonStyle { compact, pretty };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null_value();
  void bool_value(bool value);
  void unsigned_value(std::uint64_t value);
  void signed_value(std::int64_t value);
  void float_value(double value);
  void string_value(std::string_view value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  JsonStyle style_;
  std::string out_;
  // One entry per open container: whether it has a member or element yet.
  std::string has_value_;
  bool after_key_ = false;
};

// Appends value as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view value);

}  // namespace quorval::records
