#pragma once

// The UTC timestamp of the cron records: nanosecond resolution, written as
// RFC 3339 text ending in "Z" with a fraction only when the time has one
// (3, 6 or 9 digits, the fewest that hold it). Read leniently: 't' or a
// blank between date and time, white space before the zone and at the end,
// the zone "Z", "z", "UTC" (any case) or a signed offset with or without its
// colon; an offset is converted to UTC.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace keshd::cron::types {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();
std::string format_utc(UtcTime time);
// The parse failure's text ("premature end of input", "trailing input", …).
std::expected<UtcTime, std::string> parse_utc(std::string_view text);

}  // namespace keshd::cron::types
