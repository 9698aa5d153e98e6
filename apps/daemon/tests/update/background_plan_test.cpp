// Whether background updates run, how often, and how a restart reaches the
// new build.

#include <gtest/gtest.h>

#include "update/background_plan.hpp"
#include "update/restart_mode.hpp"

namespace keshd::update {
namespace {

using namespace std::chrono_literals;

PlanInputs on_inputs() {
  return PlanInputs{.managed = std::filesystem::path("/home/u/.keshd/bin/keshd"),
                    .channel_base = std::string("https://releases.example/beta"),
                    .no_auto_update = std::nullopt,
                    .automatic = std::nullopt,
                    .check_interval_minutes = std::nullopt};
}

TEST(BackgroundPlanTest, TheIntervalIsAtLeastTenMinutesAndSixHoursWhenUnset) {
  const struct {
    std::optional<std::uint64_t> minutes;
    std::chrono::seconds interval;
  } cases[] = {{std::nullopt, 21'600s}, {0, 600s}, {5, 600s}, {10, 600s}, {11, 660s}, {360, 21'600s}};
  for (const auto& c : cases) {
    EXPECT_EQ(check_interval(c.minutes), c.interval) << (c.minutes ? std::to_string(*c.minutes) : "unset");
  }
  // Minutes whose seconds do not fit still give a long, usable interval.
  const auto huge = check_interval(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(huge, std::chrono::hours(24 * 365));
  EXPECT_LT(huge.count(), std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
}

TEST(BackgroundPlanTest, OnlyAnEmptyZeroOrFalseValueLeavesUpdatesOn) {
  const struct {
    std::optional<std::string_view> value;
    bool off;
  } cases[] = {{std::nullopt, false}, {"", false},      {"  \t", false},    {"0", false},
               {"false", false},      {"FALSE", false}, {" False ", false}, {"1", true},
               {"true", true},        {"yes", true},    {"00", true},       {"no", true},
               {"\xff\xfe", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(no_auto_update_requested(c.value), c.off) << (c.value ? std::string(*c.value) : "unset");
  }
}

TEST(BackgroundPlanTest, APlanCarriesTheBinaryChannelAndInterval) {
  PlanInputs inputs = on_inputs();
  inputs.automatic = true;
  inputs.check_interval_minutes = 11;
  inputs.no_auto_update = "false";
  const PlanOrReason plan = plan_from(std::move(inputs));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->binary, "/home/u/.keshd/bin/keshd");
  EXPECT_EQ(plan->channel_base, "https://releases.example/beta");
  EXPECT_EQ(plan->interval, 660s);
}

TEST(BackgroundPlanTest, RefusalsComeInTheirOrder) {
  const std::string unmanaged = "this keshd runs from /usr/bin/keshd, not the standalone install at x";

  PlanInputs all_off = on_inputs();
  all_off.managed = std::unexpected(unmanaged);
  all_off.no_auto_update = "1";
  all_off.automatic = false;
  all_off.channel_base = std::nullopt;
  EXPECT_EQ(plan_from(all_off).error(), unmanaged);

  all_off.managed = std::filesystem::path("/b/keshd");
  EXPECT_EQ(plan_from(all_off).error(), "KESHD_NO_AUTO_UPDATE is set");

  all_off.no_auto_update = "0";
  all_off.check_interval_minutes = 30;
  EXPECT_EQ(plan_from(all_off).error(), "[update] auto = false in daemon.toml");

  all_off.automatic = std::nullopt;
  EXPECT_EQ(
      plan_from(all_off).error(),
      "this keshd build has no release channel to update from; set KESHD_UPDATE_BASE_URL to point at one");
}

TEST(RestartModeTest, OnlyTheDaemonsOwnUnitIsAService) {
  const std::string_view label = "com.quorval.keshd";
  const struct {
    std::string_view cgroup;
    RestartMode mode;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/com.quorval.keshd.service\n",
       RestartMode::Service},
      {"12:pids:/\n1:name=systemd:/user.slice/user@1000.service/com.quorval.keshd.service\n0::/\n",
       RestartMode::Service},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", RestartMode::Unmanaged},
      {"0::/user.slice/user@1000.service/app.slice/other.com.quorval.keshd.service\n",
       RestartMode::Unmanaged},
      {"0::/user.slice/user@1000.service/com.quorval.keshd.service/sub\n", RestartMode::Unmanaged},
      {"0::/\n", RestartMode::Unmanaged},
      {"", RestartMode::Unmanaged},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restart_mode_from_cgroup(c.cgroup, label), c.mode) << c.cgroup;
}

}  // namespace
}  // namespace keshd::update
