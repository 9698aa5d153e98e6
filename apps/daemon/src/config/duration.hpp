#pragma once

// Durations written as text in daemon.toml ("30m", "1h 30m", "1day 1h").
// The written form reads back to the same value, so a load and a save keep
// what the user set.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::config {

// A span of time as whole seconds and the nanoseconds beyond them.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // always below one second

  static constexpr Duration from_seconds(std::uint64_t s) { return Duration{s, 0}; }

  // Saturates at the largest nanosecond count std::chrono can hold.
  std::chrono::nanoseconds to_chrono() const;

  auto operator<=>(const Duration&) const = default;
};

// Reads a duration text: one or more items of a decimal number (a fraction
// allowed) and a unit such as "s", "min", "h", "days" or "M" (months). None
// when the text breaks the rules.
std::optional<Duration> parse_duration(std::string_view text);

// "0s", or the non-zero parts from years down to nanoseconds joined by
// blanks: 5400 s is "1h 30m", 90000 s is "1day 1h".
std::string format_duration(const Duration& duration);

}  // namespace keshd::config

// The records library reads and writes a Duration as its text, so typed
// records can hold one.
namespace quorval::records {

class JsonReader;
class JsonWriter;
class TomlContext;
class TomlValue;

template <class T>
struct Codec;

template <>
struct Codec<keshd::config::Duration> {
  static bool read_json(JsonReader& r, keshd::config::Duration& out);
  static void write_json(JsonWriter& w, const keshd::config::Duration& value);
  static bool read_toml(TomlContext& c, const TomlValue& value, keshd::config::Duration& out);
  static bool write_toml(TomlContext& c, const keshd::config::Duration& value, TomlValue& out);
};

}  // namespace quorval::records
