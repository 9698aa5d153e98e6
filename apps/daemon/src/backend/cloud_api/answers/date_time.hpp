#pragma once

// Cloud time values: RFC 3339 texts with a UTC offset, such as
// "2024-05-01T09:30:00Z" or "2024-05-01T11:30:00.250+02:00", read into a UTC
// time point. "T" and "Z" may be lower case; fractions keep nanoseconds and
// drop further digits; a leap second (":60") counts into the next minute. A
// text that does not parse fails the read with
//   invalid value: string "{text}", expected an RFC 3339 date and time

#include <chrono>
#include <optional>
#include <string_view>

#include "quorval/records/codec.hpp"

namespace keshd::backend::cloud_api {

using UtcTime = std::chrono::system_clock::time_point;

// The UTC instant of an RFC 3339 date and time; none when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A member that holds an RFC 3339 date and time.
struct DateTime {
  UtcTime utc;

  bool operator==(const DateTime&) const = default;
};

}  // namespace keshd::backend::cloud_api

namespace quorval::records {

// Cloud answers only read time values, so there is no writer.
template <>
struct Codec<keshd::backend::cloud_api::DateTime> {
  static bool read_json(JsonReader& r, keshd::backend::cloud_api::DateTime& out);
};

}  // namespace quorval::records
