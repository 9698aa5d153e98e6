/*
 * Converts between JSON text and an in-memory value tree. Reading peeks at one character to choose
 * a branch, and arrays and objects call back into the same function for their children, so
 * recursion follows the nesting of the text. A failure travels up as a false return, and a level
 * whose child failed adds that child's index or key through the reader. Writing walks the tree in
 * the same recursive way, and a separate helper removes an object member by moving the last one
 * into its place.
 */
#include "quorval/records/json_value.hpp"

namespace quorval::records {
namespace {

bool read_array(JsonReader& r, JsonValue& out) {
  out = JsonValue::array();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    int next = r.next_element(first);
    // Zero means the array has ended and a negative result means the reader failed; only a
    // positive one announces an element.
    if (next <= 0) return next == 0;
    JsonValue element;
    if (!Codec<JsonValue>::read_json(r, element)) {
      // Indexes are added while the recursion unwinds, innermost first. For a bad second element
      // inside the second element of the outer array, the inner call adds 1 and then the outer
      // call puts its own 1 in front.
      r.prepend_index(i);
      return false;
    }
    out.push_back(std::move(element));
  }
}

bool read_object(JsonReader& r, JsonValue& out) {
  out = JsonValue::object();
  bool first = true;
  std::string scratch;
  for (;;) {
    std::string_view key;
    int next = r.next_key(first, key, scratch);
    if (next <= 0) return next == 0;
    if (!r.parse_colon()) return false;
    JsonValue member;
    if (!Codec<JsonValue>::read_json(r, member)) {
      r.prepend_key(key);
      return false;
    }
    // The key is copied out of its view before it is stored. A repeated key overwrites the earlier
    // member, so {"a":1,"a":2} ends with a as 2.
    out[std::string(key)] = std::move(member);
  }
}

}  // namespace

bool Codec<JsonValue>::read_json(JsonReader& r, JsonValue& out) {
  int c;
  if (!r.peek_value(c)) return false;
  switch (c) {
    case 'n': {
      bool was_null;
      if (!r.take_null(was_null)) return false;
      out = nullptr;
      return true;
    }
    case 't':
    case 'f': {
      bool value;
      if (!r.read_bool(value)) return false;
      out = value;
      return true;
    }
    case '"': {
      std::string value;
      if (!r.read_string(value)) return false;
      out = std::move(value);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      bool ok = read_array(r, out);
      // Runs before the result is examined, so that a failed read also balances the enter() above.
      r.leave();
      return ok ? r.end_array() : r.close_after_failure(']');
    }
    case '{': {
      if (!r.enter()) return false;
      bool ok = read_object(r, out);
      r.leave();
      return ok ? r.end_object() : r.close_after_failure('}');
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber number;
    if (!r.read_number(number, {"any valid JSON value"})) return false;
    // The integer kinds stay distinct in the tree, which lets write_json pick the matching signed
    // or unsigned writer later.
    switch (number.kind) {
      case JsonNumber::Kind::unsigned_integer:
        out = number.unsigned_value;
        break;
      case JsonNumber::Kind::signed_integer:
        out = number.signed_value;
        break;
      case JsonNumber::Kind::floating:
        out = number.float_value;
        break;
    }
    return true;
  }
  return r.fail_expected_value();
}

void Codec<JsonValue>::write_json(JsonWriter& w, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    // Neither of these two kinds has a JSON form, so both are written as null.
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary:
      w.null_value();
      return;
    case JsonValue::value_t::boolean:
      w.bool_value(value.get<bool>());
      return;
    case JsonValue::value_t::number_integer:
      w.signed_value(value.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_unsigned:
      w.unsigned_value(value.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_float:
      w.float_value(value.get<double>());
      return;
    case JsonValue::value_t::string:
      w.string_value(value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array:
      w.begin_array();
      for (const JsonValue& element : value)
        write_json(w, element);
      w.end_array();
      return;
    case JsonValue::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : value.items()) {
        w.key(key);
        write_json(w, member);
      }
      w.end_object();
      return;
  }
}

std::expected<JsonValue, Error> parse_json(std::string_view text) {
  return from_json<JsonValue>(text);
}

// Returns false and leaves the value untouched when it is not an object or lacks the key.
bool swap_remove(JsonValue& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto last = std::prev(object.end());
  if (it != last) {
    // The last member takes the removed member's place.
    std::string last_key = last.key();
    JsonValue last_value = std::move(last.value());
    object.erase(last);
    // The erase may have invalidated the earlier iterator, so the key is looked up again.
    it = object.find(key);
    // Replacing a key in the middle needs a new object filled in order. With members a, b, c, d,
    // removing b first takes d off the end, then inserts a, d, c.
    JsonValue rebuilt = JsonValue::object();
    for (auto member = object.begin(); member != object.end(); ++member) {
      if (member == it) {
        rebuilt[last_key] = std::move(last_value);
      } else {
        rebuilt[member.key()] = std::move(member.value());
      }
    }
    object = std::move(rebuilt);
    return true;
  }
  object.erase(it);
  return true;
}

}  // namespace quorval::records
