// RFC 3339 date and time texts, converted to UTC.

#include "backend/cloud_api/answers/date_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace keshd::backend::cloud_api {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Results are compared as points in UTC, so texts with different offsets can stand for the same
// time.
TEST(CloudDateTime, ReadsOffsetsAndFractionsIntoUtc) {
  const sys_days may1{May / 1 / 2024};
  struct Case {
    std::string text;
    UtcTime utc;
  };
  // An offset is subtracted: 00:15 at -01:30 is 01:45 UTC, and 01:00 at +05:00 is 20:00 the day
  // before, four hours before May 1. Digits past the ninth are cut, not rounded, so .123456789987
  // ends in 789 ns. Second 60 runs over into the next minute, here into March 1.
  const std::vector<Case> cases = {
      {"2024-05-01T09:30:00Z", may1 + 9h + 30min},
      {"2024-05-01t09:30:00z", may1 + 9h + 30min},
      {"2024-05-01T11:30:00+02:00", may1 + 9h + 30min},
      {"2024-05-01T00:15:00-01:30", may1 + 1h + 45min},
      {"2024-05-01T01:00:00+05:00", may1 - 4h},
      {"2024-05-01T09:30:00.5Z", may1 + 9h + 30min + 500ms},
      {"2024-05-01T09:30:00.123456789987Z", may1 + 9h + 30min + 123456789ns},
      {"2024-02-29T23:59:60Z", sys_days{March / 1 / 2024}},
      {"1969-12-31T23:59:59Z", sys_days{January / 1 / 1970} - 1s},
  };
  for (const auto& c : cases) {
    auto utc = parse_rfc3339(c.text);
    ASSERT_TRUE(utc) << c.text;
    EXPECT_EQ(*utc, c.utc) << c.text;
  }
}

// Near misses of the accepted forms: a space for the T, an offset without its colon, a point
// without digits, second 61, and February 29 outside a leap year. Nothing is trimmed, so one
// trailing space refuses the text.
TEST(CloudDateTime, RefusesWhatIsNotAnRfc3339DateAndTime) {
  for (const char* text : {
           "",
           "2024-05-01",
           "2024-05-01T09:30Z",
           "2024-05-01T09:30:00",
           "2024-05-01 09:30:00Z",
           "2024-05-01T09:30:00.Z",
           "2024-05-01T09:30:00+0200",
           "2024-05-01T09:30:00+24:00",
           "2024-02-30T09:30:00Z",
           "2023-02-29T09:30:00Z",
           "2024-13-01T09:30:00Z",
           "2024-05-01T24:00:00Z",
           "2024-05-01T09:60:00Z",
           "2024-05-01T09:30:61Z",
           "2024-05-01T09:30:00Z ",
           "+2024-05-01T09:30:00Z",
           "1714555800",
       })
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

}  // namespace
}  // namespace keshd::backend::cloud_api
