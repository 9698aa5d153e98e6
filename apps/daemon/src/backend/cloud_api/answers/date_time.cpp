/*
 * Turns date-time text into a UTC time point by walking it once from left to right. The small
 * helpers share one cursor, pos: each checks the characters there, moves past what it accepts and
 * returns false on a mismatch, so the calls must follow the order of the text. parse_rfc3339
 * chains them, checks the ranges and subtracts the offset. The JSON codec calls it on a string
 * value and turns an empty result into a read error.
 */
#include "backend/cloud_api/answers/date_time.hpp"

#include <string>

namespace keshd::backend::cloud_api {
namespace {

constexpr std::string_view kExpected = "an RFC 3339 date and time";

// Reads exactly `width` decimal digits at `pos` and moves past them.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // The subtraction cannot wrap, because pos only moves past characters already found in text and
  // so never exceeds its size.
  if (text.size() - pos < width) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // The cursor and out change only once the full width has matched, so a failed call leaves both
  // as they were.
  pos += width;
  out = value;
  return true;
}

bool literal(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool either(std::string_view text, std::size_t& pos, char upper, char lower) {
  // A failed literal leaves pos alone, so the second try looks at the same character.
  return literal(text, pos, upper) || literal(text, pos, lower);
}

// ".123456789…": at least one digit; digits beyond nanoseconds are dropped.
bool fraction(std::string_view text, std::size_t& pos, std::chrono::nanoseconds& out) {
  // The fraction is optional: without a dot this succeeds and leaves out at the caller's zero.
  if (!literal(text, pos, '.')) return true;
  std::size_t start = pos;
  std::int64_t nanos = 0;
  std::size_t kept = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Digits past the ninth are consumed but not added, which keeps nanos below 1,000,000,000
    // however long the fraction is.
    if (kept < 9) {
      nanos = nanos * 10 + (text[pos] - '0');
      ++kept;
    }
    ++pos;
  }
  if (pos == start) return false;
  // Scales a short fraction up to nanoseconds: ".25" gives nanos 25 with kept 2, and seven more
  // factors of ten make 250,000,000.
  for (; kept < 9; ++kept)
    nanos *= 10;
  out = std::chrono::nanoseconds(nanos);
  return true;
}

// "Z", or "+hh:mm" / "-hh:mm": the offset to subtract from the local time.
bool offset(std::string_view text, std::size_t& pos, std::chrono::minutes& out) {
  if (either(text, pos, 'Z', 'z')) {
    out = std::chrono::minutes(0);
    return true;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
  int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int hours = 0;
  int minutes = 0;
  if (!digits(text, pos, 2, hours) || !literal(text, pos, ':') || !digits(text, pos, 2, minutes))
    return false;
  if (hours > 23 || minutes > 59) return false;
  // The sign covers hours and minutes together: "-05:30" gives -330, not -270.
  out = std::chrono::minutes(sign * (hours * 60 + minutes));
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day) || !either(text, pos, 'T', 't') ||
      !digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !literal(text, pos, ':') || !digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::chrono::nanoseconds sub_second{0};
  std::chrono::minutes utc_offset{0};
  // The cursor must end exactly at the end of the text, so anything after the offset makes the
  // parse fail.
  if (!fraction(text, pos, sub_second) || !offset(text, pos, utc_offset) || pos != text.size()) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // digits checks only the form, so ranges are checked here; date.ok() refuses month 13 or 30
  // February before the date is converted to days.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second) + sub_second;
  // A positive offset means local time is ahead of UTC, hence the subtraction: 11:30 at "+02:00"
  // becomes 09:30. The cast drops whatever is finer than the system clock's own tick.
  return std::chrono::time_point_cast<UtcTime::duration>(local - utc_offset);
}

}  // namespace keshd::backend::cloud_api

namespace quorval::records {

bool Codec<keshd::backend::cloud_api::DateTime>::read_json(JsonReader& r,
                                                           keshd::backend::cloud_api::DateTime& out) {
  using keshd::backend::cloud_api::kExpected;
  std::string text;
  if (!r.read_string(text, {kExpected})) return false;
  if (auto utc = keshd::backend::cloud_api::parse_rfc3339(text)) {
    out.utc = *utc;
    return true;
  }
  const Unexpected found = Unexpected::of_string(text);
  return r.fail_here_showing_value(message::invalid_value(found, kExpected),
                                   message::invalid_value_without_value(found, kExpected));
}

}  // namespace quorval::records
