#pragma once

// Reading and writing whole JSON texts as typed values.

#include <expected>
#include <string>
#include <string_view>

#include "quorval/records/codec.hpp"

namespace quorval::records {

// Reads one JSON text as T: exactly one value, white space around it and
// nothing else. Used for request bodies and answers: a key given twice in
// one object is refused. Errors carry the line and column where reading
// stopped.
template <class T>
std::expected<T, Error> from_json(std::string_view text) {
  JsonReader reader(text);
  T value{};
  if (!Codec<T>::read_json(reader, value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

// Writes value as JSON: members in declaration order, compact or pretty.
template <class T>
std::string to_json(const T& value, JsonStyle style = JsonStyle::compact) {
  JsonWriter writer(style);
  Codec<T>::write_json(writer, value);
  return writer.take();
}

}  // namespace quorval::records
