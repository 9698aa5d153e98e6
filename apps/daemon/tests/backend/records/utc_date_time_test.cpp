// RFC 3339 date-times from the cloud, held as UTC instants.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/records/utc_date_time.hpp"

namespace keshd::backend::records {
namespace {

using namespace std::chrono;

// An offset is subtracted to reach UTC: 08:00 at +08:00 is 00:00Z, and 19:30 at -04:30 is midnight
// of the next day, so both give 1704067200. Digits after the ninth decimal are cut off, not
// rounded. Second 60 is held as second 59, one less than 1483228800, where 2017 begins.
TEST(Rfc3339, Instants) {
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
    std::int64_t nanoseconds;  // beyond the whole second
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-02T00:00:00.999Z", 86400, 999'000'000},
      {"2024-01-01T08:00:00+08:00", 1704067200, 0},
      {"2024-01-01T00:00:00Z", 1704067200, 0},
      {"2023-12-31T19:30:00-04:30", 1704067200, 0},
      {"2024-02-29t12:00:00z", 1709208000, 0},
      {"2024-02-29 12:00:00.5+00:00", 1709208000, 500'000'000},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"2024-01-01T00:00:00.123456789123Z", 1704067200, 123'456'789},
      {"2016-12-31T23:59:60Z", 1483228799, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse_rfc3339(c.text);
    ASSERT_TRUE(time) << time.error();
    EXPECT_EQ(unix_seconds(*time), c.unix_seconds);
    // `floor` rounds down also before 1970, so the rest is never negative. For 23:59:59.5 on the
    // last day of 1969 the instant is -0.5 s, which splits into -1 s and +0.5 s; plain truncation
    // would give 0 and -0.5 s.
    const auto since_second = time->time_since_epoch() - floor<seconds>(time->time_since_epoch());
    EXPECT_EQ(duration_cast<nanoseconds>(since_second).count(), c.nanoseconds);
  }
}

// The messages tell apart text that stops too early, a wrong character, a well-formed number that
// cannot be right, and leftovers after a complete date-time. The zone is required and its offset
// needs the colon. Second 61 is refused although 60 is read.
TEST(Rfc3339, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00.", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024/01/01T00:00:00Z", "input contains invalid characters"},
      {"24-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0800", "input contains invalid characters"},
      {"2024-01-01T00:00:00 Z", "input contains invalid characters"},
      {"not a date", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:60:00Z", "input is out of range"},
      {"2024-01-01T00:00:61Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"1600-01-01T00:00:00Z", "input is out of range"},
      {"2300-01-01T00:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00Zx", "trailing input"},
      {"2024-01-01T00:00:00+08:00 ", "trailing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse_rfc3339(c.text);
    ASSERT_FALSE(time);
    EXPECT_EQ(time.error(), c.message);
  }
}

}  // namespace
}  // namespace keshd::backend::records
