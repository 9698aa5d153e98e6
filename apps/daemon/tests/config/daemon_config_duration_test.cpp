// Duration texts of the http table: what reads, what is refused, and the
// written form that reads back unchanged.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/duration.hpp"

namespace keshd::config {
namespace {

struct ReadCase {
  std::string text;
  std::uint64_t seconds;
  std::uint32_t nanos = 0;
};

TEST(Duration, ReadsEveryAcceptedForm) {
  const std::vector<ReadCase> cases = {
      {"15s", 15},
      {"15 s", 15},
      {"15sec", 15},
      {"15secs", 15},
      {"15 seconds", 15},
      {"1second", 1},
      {"0.25m", 15},
      {"1h 30m", 5400},
      {"1h30m", 5400},
      {"90m", 5400},
      {"90min", 5400},
      {"  2mins", 120},
      {"1.5h", 5400},
      {"1hour 1hr 1hrs 1hours", 4 * 3600},
      {"1M", 2'630'016},
      {"2months", 2 * 2'630'016},
      {"1m", 60},
      {"1y", 31'557'600},
      {"1year 1yr 1yrs 1years", 4ULL * 31'557'600},
      {"1w 1wk 1wks 1week 1weeks", 5 * 604'800},
      {"1d 1day 2days", 4 * 86'400},
      {"1day 1h", 90'000},
      {"0", 0},
      {"0s", 0},
      {"250ms", 0, 250'000'000},
      {"3millis 2msec", 0, 5'000'000},
      {"7us 1usec", 0, 8'000},
      {"7\xC2\xB5s", 0, 7'000},
      {"9ns 1nsec 1nanos", 0, 11},
      {"1.5us", 0, 1'500},
      {"0.5s", 0, 500'000'000},
      {"1s 500ms", 1, 500'000'000},
      {"18446744073709551615s", 18'446'744'073'709'551'615ULL},
  };
  for (const ReadCase& c : cases) {
    std::optional<Duration> parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, (Duration{c.seconds, c.nanos})) << c.text;
  }
}

TEST(Duration, RefusesWhatBreaksTheRules) {
  const std::vector<std::string> refused = {
      "",
      "   ",
      "30",   // a number without a unit
      "15 ",  // still no unit
      "s",    // a unit without a number
      "-5s",  // no signs
      "5x",   // unknown unit
      "5S",   // units are case-sensitive
      "5 hours and",
      "1.5ns",    // a fraction of nanoseconds
      "1.0001h",  // 0.36 s: not a whole number of seconds
      "1.0000000001s",
      ".5s",
      "5.s",
      "1h,30m",
      "18446744073709551616s",  // beyond the largest number of seconds
      "18446744073709551615s 1s",
      "99999999999999999999999999999999999999999y",
      "\xC2\xB5",  // the micro sign alone is no unit
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_duration(text).has_value()) << '"' << text << '"';
  }
}

TEST(Duration, WritesPartsFromYearsDown) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {{0, 0}, "0s"},
      {{15, 0}, "15s"},
      {{1800, 0}, "30m"},
      {{5400, 0}, "1h 30m"},
      {{90'000, 0}, "1day 1h"},
      {{2 * 86'400, 0}, "2days"},
      {{31'557'600, 0}, "1year"},
      {{2 * 31'557'600 + 2'630'016 + 61, 0}, "2years 1month 1m 1s"},
      {{2 * 2'630'016, 0}, "2months"},
      {{1, 2'003'004}, "1s 2ms 3us 4ns"},
      {{0, 1}, "1ns"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(format_duration(duration), text);
    EXPECT_EQ(parse_duration(text), duration) << text;
  }
}

TEST(Duration, AWrittenValueReadsBackUnchanged) {
  for (std::uint64_t seconds : {1ULL, 59ULL, 3'599ULL, 86'399ULL, 604'801ULL, 2'630'017ULL, 31'557'599ULL,
                                123'456'789'012ULL, 18'446'744'073'709'551'615ULL}) {
    const Duration duration{seconds, 987'654'321};
    EXPECT_EQ(parse_duration(format_duration(duration)), duration) << format_duration(duration);
  }
}

}  // namespace
}  // namespace keshd::config
