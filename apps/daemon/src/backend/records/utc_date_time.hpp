#pragma once

// Cloud date-times: RFC 3339 texts with a UTC offset, held as the UTC
// instant they name.
//
// Accepted: "YYYY-MM-DD", then "T", "t" or one space, then "hh:mm:ss", an
// optional fraction ("." and one or more digits, kept to the nanosecond),
// then "Z", "z" or "+hh:mm"/"-hh:mm". A leap second (second 60) reads as
// second 59 of the same minute, so its whole seconds are those of the minute
// it belongs to. Instants that std::chrono::system_clock cannot hold (before
// 1677 or after 2262) are refused as out of range.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace keshd::backend::records {

using UtcTime = std::chrono::system_clock::time_point;

// The instant, or why the text is not an RFC 3339 date-time: "premature end
// of input", "input contains invalid characters", "input is out of range" or
// "trailing input".
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00Z; the fraction is dropped towards
// the earlier second, also before 1970.
std::int64_t unix_seconds(UtcTime time);

// A member of a cloud record written as an RFC 3339 text. A text that does
// not parse fails the read of the record with the parser's message.
struct UtcDateTime {
  UtcTime time{};

  auto operator<=>(const UtcDateTime&) const = default;
};

}  // namespace keshd::backend::records

namespace quorval::records {

class JsonReader;

template <class T>
struct Codec;

// Read only: the daemon never writes a cloud date-time back.
template <>
struct Codec<keshd::backend::records::UtcDateTime> {
  static bool read_json(JsonReader& r, keshd::backend::records::UtcDateTime& out);
};

}  // namespace quorval::records
