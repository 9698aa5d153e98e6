#pragma once

// A pull reader over one JSON text. The typed readers (codec.hpp) walk a
// document with it; it decides every syntax error and the position each
// error reports, so that all readers of the system fail with the same texts
// at the same places.
//
// Every reading call returns false once reading has failed; the error is then
// held by the reader (take_error) and callers only add their path segment on
// the way out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorval/records/error.hpp"

namespace quorval::records {

// A JSON number as written: a non-negative integer, a negative integer, or
// anything else (a fraction, an exponent, an integer beyond 64 bits).
struct JsonNumber {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  Unexpected unexpected() const;
};

// How type errors name the value that was expected: "a string", "u16",
// "struct Page". Kept as two views so that naming a record costs nothing
// until an error is built.
struct Expected {
  std::string_view head;
  std::string_view tail = {};
  std::string text() const;
};

class JsonReader {
 public:
  // text: a JSON text as received (request bodies, answers, files).
  // value: the text of a JSON value that was parsed before it was read;
  //        errors carry no position, and the few messages that differ
  //        between the two readings take their value form.
  enum class Mode { text, value };

  explicit JsonReader(std::string_view text, Mode mode = Mode::text);

  Mode mode() const { return mode_; }
  bool reading_value() const { return mode_ == Mode::value; }

  // ---- cursor ----------------------------------------------------------
  int peek() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1; }
  void eat() { ++pos_; }
  int skip_whitespace() {
    while (pos_ < size_) {
      char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  // ---- values ------------------------------------------------------------
  // Skips white space and gives the first byte of the next value; at the end
  // of the text fails with "EOF while parsing a value".
  bool peek_value(int& c);
  // A null is consumed and reported; anything else is left for the caller.
  bool take_null(bool& was_null);
  bool read_bool(bool& out);
  bool read_number(JsonNumber& out, Expected expected);
  bool read_string(std::string& out, Expected expected = {"a string"});
  // A string without escapes is returned as a view into the text; one with
  // escapes is decoded into scratch and viewed there.
  bool read_string_view(std::string_view& out, std::string& scratch, Expected expected = {"a string"});
  // Reads any value and throws it away (unknown members); its arrays and
  // objects count towards the nesting limit.
  bool skip_value();

  // ---- containers --------------------------------------------------------
  // Arrays and objects nest at most 127 deep; the 128th fails with
  // "recursion limit exceeded". enter() checks that and eats the bracket.
  bool enter();
  void leave() { ++remaining_depth_; }
  // 1: a key was read (the colon is not consumed yet); 0: the object ends
  // here (the '}' is not consumed); -1: failure.
  int next_key(bool& first, std::string_view& key, std::string& scratch);
  bool parse_colon();
  // 1: an element starts here; 0: the array ends here (']' not consumed);
  // -1: failure.
  int next_element(bool& first);
  // After the last member or element: consumes the closing bracket, or
  // fails with what stands there instead.
  bool end_object();
  bool end_array();
  // After a failure inside a container: steps over its closing bracket as
  // far as that is possible and gives a still unplaced error the position
  // reached. Always returns false.
  bool close_after_failure(char close);
  // After the whole value: only white space may follow.
  bool finish();

  // ---- errors ------------------------------------------------------------
  // The found value does not have the expected type: consumes it (scalars
  // only) and fails with "invalid type: {found}, expected {expected}".
  bool fail_invalid_type(Expected expected);
  // A data error placed right here (after the value just read).
  bool fail_here(std::string message);
  // The same for a message that shows the value found; `without_value` is
  // its form with the value left out, for callers reading credentials.
  bool fail_here_showing_value(std::string message, std::string without_value);
  // A data error without a place yet; the enclosing container places it.
  bool fail_unplaced(std::string message);
  // A syntax-level "expected value" at the next byte.
  bool fail_expected_value();
  bool failed() const { return failed_; }
  void prepend_key(std::string_view key) { error_.path.prepend_key(key); }
  void prepend_index(std::size_t index) { error_.path.prepend_index(index); }
  Error take_error() { return std::move(error_); }

  // The syntax errors, each with its fixed text (json_reader.cpp).
  enum class Code;

 private:
  bool fail_code(Code code, std::size_t index);
  bool fail_at(Code code) { return fail_code(code, pos_); }
  bool fail_peek(Code code) { return fail_code(code, pos_ + 1 < size_ ? pos_ + 1 : size_); }
  void place_error(std::size_t index);
  Position position_of(std::size_t index) const;

  bool parse_ident(std::string_view rest);
  bool parse_integer(bool positive, std::size_t start, JsonNumber& out);
  bool parse_float_literal(std::size_t start, bool positive, JsonNumber& out);
  bool parse_string_body(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex(std::uint32_t& out);
  bool skip_string_body();
  bool skip_escape();
  bool skip_integer();

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  Mode mode_;
  int remaining_depth_ = 128;
  bool failed_ = false;
  Error error_;
};

}  // namespace quorval::records
