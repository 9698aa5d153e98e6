#include "json_text.hpp"

#include <sstream>

namespace quorval::runtime_env::json_text {
namespace {

struct Location {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line counted from 1, column as the bytes consumed on that line.
Location locate(std::string_view text, std::size_t consumed) {
  Location where;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++where.line;
      where.column = 0;
    } else {
      ++where.column;
    }
  }
  return where;
}

std::string at(std::string message, Location where) {
  return message + " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
}

std::string kind_of(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::string:
      return "string " + value.dump();
    case JsonValue::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case JsonValue::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    default:
      return "null";
  }
}

// The reader's description of a syntax error at a byte offset.
std::string syntax_error(std::string_view text, std::size_t byte, bool value_was_complete) {
  const std::size_t consumed = byte > 0 ? byte - 1 : 0;
  if (value_was_complete) return at("trailing characters", locate(text, consumed + 1));
  if (consumed >= text.size()) return at("EOF while parsing a value", locate(text, text.size()));
  return at("expected value", locate(text, consumed + 1));
}

}  // namespace

std::expected<JsonValue, std::string> parse(std::string_view text) {
  try {
    return JsonValue::parse(text);
  } catch (const JsonValue::parse_error& error) {
    // Whether a whole value was read before the failure tells trailing text
    // from a malformed value.
    bool complete = false;
    try {
      std::istringstream in{std::string(text)};
      JsonValue first;
      in >> first;
      complete = true;
    } catch (const JsonValue::exception&) {
    }
    return std::unexpected(syntax_error(text, error.byte, complete));
  } catch (const JsonValue::exception&) {
    return std::unexpected(at("invalid unicode code point", locate(text, text.size())));
  }
}

std::expected<JsonValue, std::string> parse_object(std::string_view text) {
  auto value = parse(text);
  if (!value) return value;
  if (!value->is_object()) {
    return std::unexpected(
        at("invalid type: " + kind_of(*value) + ", expected a map", locate(text, text.size())));
  }
  return value;
}

std::optional<JsonValue> parse_leading_object(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    JsonValue first;
    in >> first;
    if (first.is_object()) return first;
  } catch (const JsonValue::exception&) {
  }
  return std::nullopt;
}

std::expected<std::string, std::string> to_pretty(const JsonValue& value) {
  try {
    return value.dump(2);
  } catch (const JsonValue::exception&) {
    return std::unexpected(std::string("string is not valid UTF-8"));
  }
}

std::string to_compact(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace quorval::runtime_env::json_text
