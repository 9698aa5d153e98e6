#pragma once

// Order-preserving JSON values (nlohmann::ordered_json) for members that are
// passed through as received, and for documents that are edited rather than
// rewritten from a record. Include this header only where such values are
// used: it brings in nlohmann/json.hpp.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorval/records/codec.hpp"
#include "quorval/records/json.hpp"

namespace quorval::records {

using JsonValue = nlohmann::ordered_json;

// Any JSON value; an object keeps its members in the order received, and a
// member given twice keeps the later value at the earlier place.
template <>
struct Codec<JsonValue> {
  static bool read_json(JsonReader& r, JsonValue& out);
  static void write_json(JsonWriter& w, const JsonValue& value);
};

// Parses one JSON text into a value (only white space may follow it). A
// text read this way before being read as a record accepts repeated keys,
// the later one winning: that is how files are read.
std::expected<JsonValue, Error> parse_json(std::string_view text);

// Reads a value already parsed as T. Errors carry no position; a
// positional form longer than the record fails with "invalid length {n},
// expected fewer elements in array".
template <class T>
std::expected<T, Error> from_json_value(const JsonValue& value) {
  std::string text = to_json(value);
  JsonReader reader(text, JsonReader::Mode::value);
  T out{};
  if (!Codec<T>::read_json(reader, out)) return std::unexpected(reader.take_error());
  return out;
}

// The JSON value of a record, as to_json writes it.
template <class T>
JsonValue to_json_value(const T& value) {
  return parse_json(to_json(value)).value_or(JsonValue());
}

// Removes a member of an object by moving the last member into its place,
// the order in which the system's files drop a member. False when value is
// not an object or has no such member.
bool swap_remove(JsonValue& object, std::string_view key);

}  // namespace quorval::records
