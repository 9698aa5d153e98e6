/*
 * Reads JSON from a single buffer by moving one cursor, pos_, through it; no tree is built, and
 * the caller asks for the values in turn. A read method skips whitespace, looks at the next byte
 * and either consumes a value or records the failure in error_ and returns false, so the caller
 * has to stop there. Containers are read with enter(), then next_key() and parse_colon(), or
 * next_element(), before a value, then end_object() or end_array(); finish() checks that nothing
 * follows. skip_value() walks past a value under the same nesting limit without storing it.
 */
#include "quorval/records/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "utf8.hpp"

namespace quorval::records {

// Failures in the JSON text itself, as opposed to data errors, which bring their own message. A
// new enumerator needs a text in code_text(), and a case in code_kind() if it means that the input
// ended early, since the default there is syntax.
enum class JsonReader::Code {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

namespace {

using Code = JsonReader::Code;

const char* code_text(Code code) {
  switch (code) {
    case Code::eof_while_parsing_list:
      return "EOF while parsing a list";
    case Code::eof_while_parsing_object:
      return "EOF while parsing an object";
    case Code::eof_while_parsing_string:
      return "EOF while parsing a string";
    case Code::eof_while_parsing_value:
      return "EOF while parsing a value";
    case Code::expected_colon:
      return "expected `:`";
    case Code::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case Code::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case Code::expected_some_ident:
      return "expected ident";
    case Code::expected_some_value:
      return "expected value";
    case Code::invalid_escape:
      return "invalid escape";
    case Code::invalid_number:
      return "invalid number";
    case Code::number_out_of_range:
      return "number out of range";
    case Code::invalid_unicode_code_point:
      return "invalid unicode code point";
    case Code::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_a_string:
      return "key must be a string";
    case Code::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case Code::trailing_comma:
      return "trailing comma";
    case Code::trailing_characters:
      return "trailing characters";
    case Code::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case Code::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

ErrorKind code_kind(Code code) {
  switch (code) {
    case Code::eof_while_parsing_list:
    case Code::eof_while_parsing_object:
    case Code::eof_while_parsing_string:
    case Code::eof_while_parsing_value:
      return ErrorKind::eof;
    default:
      return ErrorKind::syntax;
  }
}

// Takes an int so that the -1 standing for the end of input can be passed and tests false.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
constexpr auto kStringStop = [] {
  // Indexed by byte value, so a char has to be cast to unsigned char first; where char is signed,
  // bytes from 0x80 up would otherwise give a negative index.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c)
    table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Returns -1 for a byte that is not a hex digit, which decode_hex() tests before it uses the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a literal that did not fit a double is too large (rather than too
// small, which reads as zero). Only called when the conversion failed.
bool literal_overflows(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  // Writes the value as 0.ddd * 10^magnitude with a nonzero first digit. 1e400 gives 1 + 400 =
  // 401, too large; 0.001e-400 gives -2 - 400 = -402, too small. The sign is enough to decide, as
  // values near 1 are well inside the range of a double.
  long magnitude = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    char c = literal[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero) {
      if (c == '0') {
        if (after_point) --magnitude;
        continue;
      }
      seen_nonzero = true;
    }
    if (!after_point) ++magnitude;
  }
  if (!seen_nonzero) return false;
  if (i < literal.size()) {
    long exponent = 0;
    // from_chars accepts a minus sign here but no plus, so a plus is stepped over.
    // parse_float_literal() has already made sure that a digit follows the e and its sign.
    std::from_chars(literal.data() + i + 1 + (literal[i + 1] == '+' ? 1 : 0), literal.data() + literal.size(),
                    exponent);
    magnitude += exponent;
  }
  return magnitude > 0;
}

}  // namespace

// kind says which of the three value fields holds the number, so only that one is read.
Unexpected JsonNumber::unexpected() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return Unexpected::of_unsigned(unsigned_value);
    case Kind::signed_integer:
      return Unexpected::of_signed(signed_value);
    case Kind::floating:
      return Unexpected::of_float(float_value);
  }
  return Unexpected::of_null();
}

std::string Expected::text() const {
  return std::string(head) + std::string(tail);
}

// Keeps a pointer to the text, not a copy, so the text has to outlive the reader and the views
// that read_string_view() takes from it. The mode decides the error source and whether errors
// carry a position.
JsonReader::JsonReader(std::string_view text, Mode mode)
    : data_(text.data()), size_(text.size()), mode_(mode) {
  error_.source = mode == Mode::text ? ErrorSource::json_text : ErrorSource::json_value;
}

// ---- errors ----------------------------------------------------------------

Position JsonReader::position_of(std::size_t index) const {
  index = std::min(index, size_);
  std::string_view head(data_, index);
  std::size_t start_of_line = head.rfind('\n');
  start_of_line = start_of_line == std::string_view::npos ? 0 : start_of_line + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(data_, data_ + start_of_line, '\n'));
  return Position{line, index - start_of_line};
}

bool JsonReader::fail_code(Code code, std::size_t index) {
  failed_ = true;
  error_.message = code_text(code);
  // The alternative message is cleared along with this, so that one left by an earlier data error
  // cannot accompany the new text.
  error_.message_without_value.clear();
  error_.kind = code_kind(code);
  if (mode_ == Mode::text) error_.position = position_of(index);
  return false;
}

// Fills in a position only when the error has none, so the first place recorded stays while the
// failure passes outward through close_after_failure().
void JsonReader::place_error(std::size_t index) {
  if (failed_ && mode_ == Mode::text && !error_.position) error_.position = position_of(index);
}

bool JsonReader::fail_here(std::string message) {
  fail_unplaced(std::move(message));
  place_error(pos_);
  return false;
}

bool JsonReader::fail_here_showing_value(std::string message, std::string without_value) {
  // This clears message_without_value by way of fail_unplaced(), so the second text can be stored
  // only afterwards.
  fail_here(std::move(message));
  error_.message_without_value = std::move(without_value);
  return false;
}

// Leaves the position empty for place_error() to fill in later, for example once
// close_after_failure() has passed the closing bracket.
bool JsonReader::fail_unplaced(std::string message) {
  failed_ = true;
  error_.message = std::move(message);
  error_.message_without_value.clear();
  error_.kind = ErrorKind::data;
  error_.position.reset();
  return false;
}

bool JsonReader::fail_expected_value() {
  return fail_peek(Code::expected_some_value);
}

// Expects the cursor on the first byte of a value of the wrong type. Scalars are read through so
// that the message can show them, and a malformed one fails with its own syntax error instead of
// the type error. Arrays and objects are only named, and their opening bracket stays unread.
bool JsonReader::fail_invalid_type(Expected expected) {
  Unexpected found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = Unexpected::of_null();
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = Unexpected::of_bool(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = Unexpected::of_bool(false);
      break;
    case '-': {
      std::size_t start = pos_;
      eat();
      JsonNumber number;
      // The minus sign is consumed, but start still points at it, so that a float literal is
      // converted together with its sign.
      if (!parse_integer(false, start, number)) return false;
      found = number.unexpected();
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      JsonNumber number;
      if (!parse_integer(true, pos_, number)) return false;
      found = number.unexpected();
      break;
    }
    case '"': {
      eat();
      std::string text;
      if (!parse_string_body(text)) return false;
      found = Unexpected::of_string(text);
      break;
    }
    case '[':
      found = Unexpected::of_sequence();
      break;
    case '{':
      found = Unexpected::of_map();
      break;
    default:
      return fail_peek(Code::expected_some_value);
  }
  return fail_here_showing_value(message::invalid_type(found, expected.text()),
                                 message::invalid_type_without_value(found, expected.text()));
}

// ---- scalars ---------------------------------------------------------------

bool JsonReader::peek_value(int& c) {
  // The byte is looked at and not consumed, so the caller can still hand the whole value to
  // fail_invalid_type().
  c = skip_whitespace();
  if (c == -1) return fail_peek(Code::eof_while_parsing_value);
  return true;
}

// Returns true with was_null false when another value or the end of input is next, and leaves that
// to the read that follows. False means a broken literal such as nul.
bool JsonReader::take_null(bool& was_null) {
  was_null = false;
  if (skip_whitespace() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// The caller has consumed the first letter, so rest is the tail of the word, as in ull for null.
// What comes after the word is not checked here: in nullx the x is simply the next byte.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= size_) return fail_at(Code::eof_while_parsing_value);
    if (data_[pos_++] != expected) return fail_at(Code::expected_some_ident);
  }
  return true;
}

bool JsonReader::read_bool(bool& out) {
  int c;
  if (!peek_value(c)) return false;
  if (c == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type({"a boolean"});
}

// Accepts integers and floats alike; out.kind tells the caller which one came.
bool JsonReader::read_number(JsonNumber& out, Expected expected) {
  int c;
  if (!peek_value(c)) return false;
  if (c == '-') {
    std::size_t start = pos_;
    eat();
    return parse_integer(false, start, out);
  }
  if (is_digit(c)) return parse_integer(true, pos_, out);
  return fail_invalid_type(expected);
}

// Expects the cursor past any minus sign and start at the beginning of the whole literal. Integers
// without a minus come out as unsigned, negative ones as signed, and those that do not fit the
// 64-bit type as floats.
bool JsonReader::parse_integer(bool positive, std::size_t start, JsonNumber& out) {
  if (pos_ >= size_) return fail_at(Code::eof_while_parsing_value);
  char first = data_[pos_++];
  std::uint64_t significand = 0;
  if (first == '0') {
    // A leading zero may not be followed by another digit, so 01 fails while 0 and 0.5 pass.
    if (is_digit(peek())) return fail_peek(Code::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a 5 gives
      // exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and sends
      // the number to the float path.
      if (significand > (UINT64_MAX - digit) / 10) {
        // Beyond 64 bits: the number is read as a float.
        while (is_digit(peek()))
          eat();
        return parse_float_literal(start, positive, out);
      }
      significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail_at(Code::invalid_number);
  }
  int next = peek();
  if (next == '.' || next == 'e' || next == 'E') return parse_float_literal(start, positive, out);
  if (positive) {
    out.kind = JsonNumber::Kind::unsigned_integer;
    out.unsigned_value = significand;
    return true;
  }
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (significand == 0 || significand > kMinMagnitude) {
    // "-0" and integers below the signed range are floats.
    out.kind = JsonNumber::Kind::floating;
    // Negating the double keeps the sign of -0, which an integer could not hold.
    out.float_value = -static_cast<double>(significand);
    return true;
  }
  out.kind = JsonNumber::Kind::signed_integer;
  // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is given directly.
  out.signed_value = significand == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(significand);
  return true;
}

// The integer part is consumed; reads an optional fraction and exponent and
// converts the whole literal.
bool JsonReader::parse_float_literal(std::size_t start, bool positive, JsonNumber& out) {
  if (peek() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek())) {
      eat();
      digits = true;
    }
    if (!digits) {
      // At least one digit must follow the point: 1. at the end of the input is an early end, 1.x
      // an invalid number.
      return fail_peek(pos_ < size_ ? Code::invalid_number : Code::eof_while_parsing_value);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (pos_ >= size_) return fail_at(Code::eof_while_parsing_value);
    if (!is_digit(data_[pos_++])) return fail_at(Code::invalid_number);
    while (is_digit(peek()))
      eat();
  }
  std::string_view literal(data_ + start, pos_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows(literal)) return fail_at(Code::number_out_of_range);
    // A literal too small for a double, such as -1e-400, becomes a zero that keeps its sign.
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || std::isinf(value)) {
    return fail_at(Code::number_out_of_range);
  }
  out.kind = JsonNumber::Kind::floating;
  out.float_value = value;
  return true;
}

bool JsonReader::read_string(std::string& out, Expected expected) {
  int c;
  if (!peek_value(c)) return false;
  if (c != '"') return fail_invalid_type(expected);
  eat();
  out.clear();
  return parse_string_body(out);
}

// On success out points either into the input or into scratch, so it holds only until scratch is
// changed or reused, and only while the input lives.
bool JsonReader::read_string_view(std::string_view& out, std::string& scratch, Expected expected) {
  int c;
  if (!peek_value(c)) return false;
  if (c != '"') return fail_invalid_type(expected);
  eat();
  // Fast path: no escape before the closing quote.
  std::size_t start = pos_;
  bool high = false;
  while (pos_ < size_ && !kStringStop[static_cast<unsigned char>(data_[pos_])]) {
    // Notes a non-ASCII byte, so that plain ASCII text can do without the UTF-8 check.
    high |= static_cast<unsigned char>(data_[pos_]) >= 0x80;
    ++pos_;
  }
  if (pos_ < size_ && data_[pos_] == '"') {
    out = std::string_view(data_ + start, pos_ - start);
    ++pos_;
    if (high && !detail::valid_utf8(out)) return fail_at(Code::invalid_unicode_code_point);
    return true;
  }
  // An escape, a control character or a missing quote stopped the run. The string is read again
  // from its start by parse_string_body(), which either decodes it or reports the error.
  pos_ = start;
  scratch.clear();
  if (!parse_string_body(scratch)) return false;
  out = scratch;
  return true;
}

// The opening quote is consumed.
bool JsonReader::parse_string_body(std::string& out) {
  // Marks the first byte not yet copied to out. Runs are appended whole when a quote or a
  // backslash ends them, so text with an escape in the middle arrives as run, decoded character,
  // run.
  std::size_t start = pos_;
  bool high = false;
  for (;;) {
    while (pos_ < size_ && !kStringStop[static_cast<unsigned char>(data_[pos_])]) {
      high |= static_cast<unsigned char>(data_[pos_]) >= 0x80;
      ++pos_;
    }
    if (pos_ >= size_) return fail_at(Code::eof_while_parsing_string);
    char c = data_[pos_];
    if (c == '"') {
      out.append(data_ + start, pos_ - start);
      ++pos_;
      // The check covers the whole of out, so out has to be empty or valid UTF-8 on entry; the
      // callers clear it or pass a new string.
      if (high && !detail::valid_utf8(out)) return fail_at(Code::invalid_unicode_code_point);
      return true;
    }
    if (c == '\\') {
      out.append(data_ + start, pos_ - start);
      ++pos_;
      if (!parse_escape(out)) return false;
      // The next run begins after the escape; otherwise its raw bytes would be copied as well.
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_at(Code::control_character_while_parsing_string);
  }
}

bool JsonReader::decode_hex(std::uint32_t& out) {
  // Fewer than four remaining bytes count as an early end, even if one of them is not a hex digit.
  // The subtraction relies on pos_ never passing size_.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_at(Code::eof_while_parsing_string);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(data_[pos_++]);
    if (v < 0) return fail_at(Code::invalid_escape);
    // Earlier digits move up by four bits: 00E9 builds 0, 0, 0xE and then 0xE9.
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

// The backslash is consumed.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= size_) return fail_at(Code::eof_while_parsing_string);
  char c = data_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_at(Code::invalid_escape);
  }
  std::uint32_t first;
  if (!decode_hex(first)) return false;
  std::uint32_t code_point = first;
  // A trailing surrogate cannot come first; it shares the error used for a leading one without its
  // partner.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_at(Code::lone_leading_surrogate_in_hex_escape);
  if (first >= 0xD800 && first <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    if (pos_ >= size_) return fail_at(Code::eof_while_parsing_string);
    if (data_[pos_++] != '\\') return fail_at(Code::unexpected_end_of_hex_escape);
    if (pos_ >= size_) return fail_at(Code::eof_while_parsing_string);
    if (data_[pos_++] != 'u') return fail_at(Code::unexpected_end_of_hex_escape);
    std::uint32_t second;
    if (!decode_hex(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_at(Code::lone_leading_surrogate_in_hex_escape);
    // Each half carries ten bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
    // 0x10000 makes 0x1F600.
    code_point = (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000;
  }
  detail::append_utf8(out, code_point);
  return true;
}

// ---- skipping --------------------------------------------------------------

bool JsonReader::skip_string_body() {
  // The same walk as parse_string_body() with nothing stored. Escapes and control characters are
  // checked, but the bytes are not tested as UTF-8.
  for (;;) {
    while (pos_ < size_ && !kStringStop[static_cast<unsigned char>(data_[pos_])])
      ++pos_;
    if (pos_ >= size_) return fail_at(Code::eof_while_parsing_string);
    char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_at(Code::control_character_while_parsing_string);
    ++pos_;
    if (!skip_escape()) return false;
  }
}

bool JsonReader::skip_escape() {
  if (pos_ >= size_) return fail_at(Code::eof_while_parsing_string);
  char c = data_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t ignored;
      // Only the four hex digits are checked; surrogates are not paired, and each half is skipped
      // as an escape of its own.
      return decode_hex(ignored);
    }
    default:
      return fail_at(Code::invalid_escape);
  }
}

// Checks the grammar of a number, fraction and exponent included, but converts nothing, so 1e400
// can be skipped although read_number() rejects it as out of range.
bool JsonReader::skip_integer() {
  // At the end of the input first becomes 0, which is no digit character, so a lone minus fails as
  // an invalid number and not as an early end, as it does in parse_integer().
  int first = pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(Code::invalid_number);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek()))
      eat();
  } else {
    return fail_at(Code::invalid_number);
  }
  if (peek() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek())) {
      eat();
      digits = true;
    }
    if (!digits) return fail_peek(Code::invalid_number);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int digit = pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : 0;
    if (!is_digit(digit)) return fail_at(Code::invalid_number);
    while (is_digit(peek()))
      eat();
  }
  return true;
}

// Each turn of the outer loop skips one scalar or one opening bracket. The inner loop then closes
// finished containers or takes a comma, and inside an object the next key and colon are passed
// before the next turn. For [1,{"a":2}] the stack goes from [ to [{ and back to [, and the call
// returns when it is empty.
bool JsonReader::skip_value() {
  // Skipped with a stack of open brackets rather than by recursion; the
  // nesting limit counts their levels as it counts those read.
  std::string open;
  for (;;) {
    int c = skip_whitespace();
    if (c == -1) return fail_peek(Code::eof_while_parsing_value);
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_integer()) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!skip_integer()) return false;
        break;
      case '"':
        eat();
        if (!skip_string_body()) return false;
        break;
      case '[':
      case '{':
        // As enter() would fail with its levels and these.
        if (static_cast<std::size_t>(remaining_depth_) <= open.size() + 1)
          return fail_peek(Code::recursion_limit_exceeded);
        // With remaining_depth_ at 3, two levels get this far and a third fails, the same count
        // that enter() allows.
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        return fail_peek(Code::expected_some_value);
    }
    if (open.empty()) return true;
    // A comma may follow a finished value but not an opening bracket, so [,1] is refused for lack
    // of a first value.
    bool accept_comma = !opened;
    for (;;) {
      char frame = open.back();
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (open.empty()) return true;
        // The container just closed is itself a finished value of the one around it, so a comma
        // may come next.
        accept_comma = true;
        continue;
      }
      if (c == -1) {
        return fail_peek(frame == '[' ? Code::eof_while_parsing_list : Code::eof_while_parsing_object);
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? Code::expected_list_comma_or_end
                                      : Code::expected_object_comma_or_end);
      }
      // Reached only right after an opening bracket: the byte should begin the first element or
      // key and is left unread for the code that follows.
      break;
    }
    // In an object a key has to come before the value, after a comma too, so {"a":1,} fails here
    // because the key is not a string.
    if (open.back() == '{') {
      c = skip_whitespace();
      if (c == -1) return fail_peek(Code::eof_while_parsing_object);
      if (c != '"') return fail_peek(Code::key_must_be_a_string);
      eat();
      if (!skip_string_body()) return false;
      c = skip_whitespace();
      if (c == -1) return fail_peek(Code::eof_while_parsing_object);
      if (c != ':') return fail_peek(Code::expected_colon);
      eat();
    }
  }
}

// ---- containers -----------------------------------------------------------

bool JsonReader::enter() {
  // Takes one nesting level, with the cursor on the opening bracket. At 1 the count would reach 0,
  // so the call fails, gives the level back and leaves the bracket unread. On success the level
  // stays taken; end_object() and end_array() do not change the count.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek(Code::recursion_limit_exceeded);
  }
  eat();
  return true;
}

// Returns 1 with a key read, 0 at the closing brace, which is left for end_object(), and -1 after
// a failure. The caller starts with first set to true and passes the same variable for the whole
// object, since it decides whether a comma is required before the key.
int JsonReader::next_key(bool& first, std::string_view& key, std::string& scratch) {
  int c = skip_whitespace();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c == -1) {
    fail_peek(Code::eof_while_parsing_object);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(Code::expected_object_comma_or_end);
    return -1;
  }
  if (c == '"') return read_string_view(key, scratch) ? 1 : -1;
  if (c == '}') {
    fail_peek(Code::trailing_comma);
  } else if (c == -1) {
    fail_peek(Code::eof_while_parsing_value);
  } else {
    fail_peek(Code::key_must_be_a_string);
  }
  return -1;
}

bool JsonReader::parse_colon() {
  int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c == -1 ? Code::eof_while_parsing_object : Code::expected_colon);
}

// Follows the return values and the use of first in next_key(), but reads nothing of the element:
// 1 only means that a value should be next. For [,1] it returns 1 at the comma, and reading the
// value then fails.
int JsonReader::next_element(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c == -1) {
    fail_peek(Code::eof_while_parsing_list);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(Code::expected_list_comma_or_end);
    return -1;
  }
  if (c == ']') {
    fail_peek(Code::trailing_comma);
    return -1;
  }
  if (c == -1) {
    fail_peek(Code::eof_while_parsing_value);
    return -1;
  }
  return 1;
}

// Consumes the brace at which next_key() returned 0.
bool JsonReader::end_object() {
  int c = skip_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(Code::trailing_comma);
  if (c == -1) return fail_peek(Code::eof_while_parsing_object);
  return fail_peek(Code::trailing_characters);
}

bool JsonReader::end_array() {
  int c = skip_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    // The comma is passed in order to tell [1,] from an array with more elements than the caller
    // has read, such as [1,2] after one element, which reports trailing characters.
    eat();
    return fail_peek(skip_whitespace() == ']' ? Code::trailing_comma : Code::trailing_characters);
  }
  if (c == -1) return fail_peek(Code::eof_while_parsing_list);
  return fail_peek(Code::trailing_characters);
}

// For use once the content of a container has failed, so it returns false in any case and raises
// no new error. When the bracket is next it is passed first, and a data error that has no position
// yet is placed just after the container.
bool JsonReader::close_after_failure(char close) {
  // The closing bracket is looked for whatever went wrong; an error placed
  // already keeps its place.
  int c = skip_whitespace();
  if (c == close) {
    eat();
  } else if (close == ']' && c == ',') {
    eat();
    skip_whitespace();
  }
  place_error(pos_);
  return false;
}

bool JsonReader::finish() {
  // Whitespace may follow the last value, but a second value, as in 1 2, fails.
  if (skip_whitespace() != -1) return fail_peek(Code::trailing_characters);
  return true;
}

}  // namespace quorval::records
