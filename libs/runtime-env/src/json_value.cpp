/*
 * Compares two JSON values in depth, with its own rules for numbers and without regard to the
 * order of object members.
 */
#include "quorval/runtime_env/json_value.hpp"

namespace quorval::runtime_env {
namespace {

bool is_integer(const JsonValue& v) {
  return v.is_number_integer();
}

}  // namespace

bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) {
    // An integer never equals a float, so 1 and 1.0 differ.
    if (is_integer(a) != is_integer(b)) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Integers compare by value whether stored signed or unsigned.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const JsonValue& u = a.is_number_unsigned() ? a : b;
      const JsonValue& s = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast, since -1 would otherwise turn into the largest 64-bit
      // value and could match it.
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // This must follow the number branch, because signed and unsigned integers have different types.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, looking up one side's members in the other is enough.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace quorval::runtime_env
