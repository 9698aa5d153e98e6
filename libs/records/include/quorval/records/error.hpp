#pragma once

// The error of every reader and writer of this library, and the fixed texts
// they are made of. Later parts of the system quote these texts word for
// word ("missing field `x`", "invalid length 0, expected struct X with 5
// elements"), so every message is built here and nowhere else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::records {

// A place in a JSON or TOML text, both counted from 1. A JSON column counts
// the bytes consumed on the line, so it is 0 before the first byte.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// One step from a value to one of its members or elements.
struct PathSegment {
  std::string key;                   // a member name, when index is empty
  std::optional<std::size_t> index;  // an array position
  bool operator==(const PathSegment&) const = default;
};

// Where in a document a failing value sits, outermost step first.
class Path {
 public:
  bool empty() const { return segments_.empty(); }
  const std::vector<PathSegment>& segments() const { return segments_; }

  // Readers build the path while an error travels outwards.
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);

  // Members joined by dots, array positions in brackets: "models[0].model_id".
  std::string to_string() const;
  // Every step joined by dots: "models.0.model_id"; also the TOML key path.
  std::string dotted() const;

  bool operator==(const Path&) const = default;

 private:
  std::vector<PathSegment> segments_;
};

// How a caller tells a malformed text from a well-formed one of the wrong
// shape (the HTTP layer answers the first with 400 and the second with 422).
enum class ErrorKind {
  syntax,  // not well-formed (also "trailing characters", "recursion limit exceeded")
  eof,     // the text ended inside a value
  data,    // well-formed, but does not fit the record
};

// Which reader produced the error; it decides how the position is shown.
enum class ErrorSource {
  json_text,   // "{message} at line {l} column {c}"
  json_value,  // no position: the value was parsed before it was read
  toml,        // "{message} for key `{path}` at line {l} column {c}"
  writer,      // a writer's refusal, such as "u64 value was too large"
};

struct Error {
  std::string message;               // the bare text, such as "missing field `enabled`"
  std::optional<Position> position;  // where reading stopped, when known
  Path path;                         // the failing value inside the document
  ErrorKind kind = ErrorKind::data;
  ErrorSource source = ErrorSource::json_text;
  // The message with the value it found left out ("invalid type: integer,
  // expected a string"), when the message shows one; empty otherwise. For
  // callers that must not echo what a credential key held.
  std::string message_without_value;

  // The reader's message as the system shows it, position included.
  std::string to_string() const;
  // to_string() with message_without_value in place of a message that shows
  // the found value.
  std::string to_string_without_value() const;
  // The same, preceded by the path and ": " when the failure lies below the
  // top level (the form of the path-tracking request readers).
  std::string to_string_with_path() const;

  bool operator==(const Error&) const = default;
};

// What was found where something else was expected, as error texts name it.
struct Unexpected {
  enum class Kind {
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    null,
    sequence,
    map,
    datetime
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // the string found, or a date-time's text

  static Unexpected of_bool(bool value);
  static Unexpected of_unsigned(std::uint64_t value);
  static Unexpected of_signed(std::int64_t value);
  static Unexpected of_float(double value);
  static Unexpected of_string(std::string_view value);
  static Unexpected of_null();
  static Unexpected of_sequence();
  static Unexpected of_map();
  static Unexpected of_datetime(std::string_view text);
};

// Floats inside messages: JSON errors show the shortest form that reads back
// ("1e20"); TOML errors show plain decimals ("100000000000000000000.0").
enum class FloatStyle { shortest, plain };

namespace message {

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(const Unexpected& found, std::string_view expected,
                         FloatStyle style = FloatStyle::shortest);
std::string invalid_value(const Unexpected& found, std::string_view expected,
                          FloatStyle style = FloatStyle::shortest);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> variants);
// "invalid value: 7, expected one of: 0, 1, 2" for enumerations written as numbers.
std::string unknown_number(std::int64_t value, std::span<const std::int64_t> values);
// "struct Page with 2 elements": what a too short positional form expected.
std::string positional_length(std::string_view record, std::size_t fields);
// The text of one found value, such as "integer `5`" or "string \"x\"".
std::string describe(const Unexpected& found, FloatStyle style = FloatStyle::shortest);
// The kind of a found value alone, such as "integer" or "string".
std::string describe_kind(const Unexpected& found);
// invalid_type and invalid_value naming only the kind of what was found.
std::string invalid_type_without_value(const Unexpected& found, std::string_view expected);
std::string invalid_value_without_value(const Unexpected& found, std::string_view expected);

}  // namespace message

}  // namespace quorval::records
