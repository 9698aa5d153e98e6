/*
 * Wraps the records reader and writer, replacing the reader's error objects with their text.
 */
#include "json_text.hpp"

#include "quorval/records/json_value.hpp"
#include "quorval/records/ordered_map.hpp"

namespace quorval::runtime_env::json_text {

std::expected<JsonValue, std::string> parse(std::string_view text) {
  auto value = records::parse_json(text);
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

// Decoding into a map makes the reader itself reject arrays and scalars, which yields its type
// error.
std::expected<JsonValue, std::string> parse_object(std::string_view text) {
  auto members = records::from_json<records::OrderedMap<JsonValue>>(text);
  if (!members) return std::unexpected(members.error().to_string());
  JsonValue object = JsonValue::object();
  for (auto& [key, value] : *members)
    object[key] = std::move(value);
  return object;
}

// Reads one value and does not ask for the end of the input: `{"a":1} tail` gives the object,
// while `[1] {}` gives none.
std::optional<JsonValue> parse_leading_object(std::string_view text) {
  records::JsonReader reader(text);
  JsonValue first;
  if (!records::Codec<JsonValue>::read_json(reader, first) || !first.is_object()) return std::nullopt;
  return first;
}

std::string to_pretty(const JsonValue& value) {
  return records::to_json(value, records::JsonStyle::pretty);
}

std::string to_compact(const JsonValue& value) {
  return records::to_json(value);
}

}  // namespace quorval::runtime_env::json_text
