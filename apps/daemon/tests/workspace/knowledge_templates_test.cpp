#include "workspace/knowledge_templates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>

#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::knowledge_templates {
namespace {

using namespace std::chrono;

// TZ is read by tzset; the zone of the rest of the program comes back after.
class LocalZone : public ::testing::Test {
 protected:
  void TearDown() override {
    temp.reset();
    ::tzset();
  }
  void use_zone(const char* zone) {
    temp->set_env("TZ", zone);
    ::tzset();
  }
  std::optional<quorval::testing::TempHome> temp{std::in_place};
};

TEST_F(LocalZone, GivesTheLocalDateNotTheUtcDate) {
  // 2024-02-01 07:30 UTC is still 2024-01-31 23:30 eight hours west, and
  // already 2024-02-01 on UTC's own clock.
  const auto instant = sys_days{2024y / February / 1} + hours(7) + minutes(30);
  struct Case {
    const char* zone;
    const char* date;
  };
  const Case cases[] = {{"UTC0", "2024-02-01"}, {"XST8", "2024-01-31"}, {"YST-14", "2024-02-01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    use_zone(c.zone);
    EXPECT_EQ(iso_date(instant), c.date);
  }
  use_zone("XST8");
  EXPECT_EQ(iso_date(sys_days{1999y / December / 31} + hours(12)), "1999-12-31");
}

TEST_F(LocalZone, TodayHasTheIsoForm) {
  EXPECT_TRUE(std::regex_match(today_iso(), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << today_iso();
}

}  // namespace
}  // namespace keshd::workspace::knowledge_templates
