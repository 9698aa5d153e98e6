#pragma once

// Reading and writing whole TOML documents as typed records.

#include <expected>
#include <string>
#include <string_view>

#include "quorval/records/codec.hpp"

namespace quorval::records {

// Reads a value already parsed (a table inside a document, say).
template <class T>
std::expected<T, Error> from_toml_value(const TomlValue& value) {
  TomlContext context;
  T out{};
  if (!Codec<T>::read_toml(context, value, out)) return std::unexpected(context.take_error());
  return out;
}

// Reads a whole TOML document as T. Errors name the key path of the
// failing value and its place: "missing field `enabled` for key
// `channels.discord` at line 3 column 1".
template <class T>
std::expected<T, Error> from_toml(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return from_toml_value<T>(TomlValue(std::move(*document)));
}

// The value tree of a record: fields in declaration order, empty optionals
// and skipped fields left out.
template <class T>
std::expected<TomlValue, Error> to_toml_value(const T& value) {
  TomlContext context;
  TomlValue out;
  if (!Codec<T>::write_toml(context, value, out)) return std::unexpected(context.take_error());
  return out;
}

// Writes a record as a pretty TOML document (see write_toml). Fails with
// "u64 value was too large" for an unsigned value TOML cannot hold.
template <class T>
std::expected<std::string, Error> to_toml(const T& value) {
  auto tree = to_toml_value(value);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const TomlTable* table = tree->as_table();
  if (table == nullptr) {
    Error error;
    error.message = "a TOML document must be a table";
    error.source = ErrorSource::writer;
    return std::unexpected(std::move(error));
  }
  return write_toml(*table);
}

}  // namespace quorval::records
