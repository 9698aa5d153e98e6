#pragma once

// Debug texts for logs: a message shows as its name and its fields in
// declaration order, `Name { field: value, ... }`; strings quoted, lists as
// `[a, b]`, maps as `{k: v}`, optional values as `Some(v)` or `None`, an
// enumeration by its short value name or the bare number, a one-of as
// `Some(ArmName(Message { ... }))`.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quorval/proto/box.hpp"

namespace quorval::proto {

std::string debug_quoted(std::string_view text);
std::string debug_float(float value);
std::string debug_double(double value);

inline std::string debug_value(bool value) {
  return value ? "true" : "false";
}
inline std::string debug_value(float value) {
  return debug_float(value);
}
inline std::string debug_value(double value) {
  return debug_double(value);
}
inline std::string debug_value(const std::string& value) {
  return debug_quoted(value);
}

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) std::string debug_value(T value) {
  return std::to_string(value);
}

// Generated enumerations come with `short_name(value)` in their namespace.
template <class E>
requires std::is_enum_v<E> std::string debug_value(E value) {
  if (auto name = short_name(value)) return std::string(*name);
  return std::to_string(static_cast<std::int32_t>(value));
}

template <class M>
requires requires(const M& m) {
  { m.debug_text() } -> std::convertible_to<std::string>;
}
std::string debug_value(const M& message) {
  return message.debug_text();
}

// A credential shows as "***" when set, so debug texts can go to logs.
struct Masked {
  const std::string& text;
};
inline std::string debug_value(const Masked& masked) {
  return masked.text.empty() ? "\"\"" : "\"***\"";
}

template <class T>
std::string debug_value(const Box<T>& value);
template <class T>
std::string debug_value(const std::optional<T>& value);
template <class T>
std::string debug_value(const std::vector<T>& values);
template <class K, class V>
std::string debug_value(const std::map<K, V>& map);
template <class... Arms>
std::string debug_value(const std::variant<Arms...>& oneof);

template <class T>
std::string debug_value(const Box<T>& value) {
  return debug_value(*value);
}

template <class T>
std::string debug_value(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_value(*value) + ")";
}

template <class T>
std::string debug_value(const std::vector<T>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ", ";
    text += debug_value(values[i]);
  }
  return text + "]";
}

template <class K, class V>
std::string debug_value(const std::map<K, V>& map) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) text += ", ";
    first = false;
    text += debug_value(key) + ": " + debug_value(value);
  }
  return text + "}";
}

// A one-of arm shows as its name around its message.
template <class... Arms>
std::string debug_value(const std::variant<Arms...>& oneof) {
  return std::visit(
      [](const auto& arm) { return std::string(arm.kName) + "(" + debug_value(arm.value) + ")"; }, oneof);
}

// Builds `Name { a: 1, b: "x" }`, or just `Name` for a message without fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : text_(name) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    text_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    text_ += name;
    text_ += ": ";
    text_ += debug_value(value);
    return *this;
  }

  std::string finish() {
    if (has_fields_) text_ += " }";
    return std::move(text_);
  }

 private:
  std::string text_;
  bool has_fields_ = false;
};

}  // namespace quorval::proto
