#pragma once

// Whether this daemon keeps itself current in the background, and how often
// it asks the release channel. Never fails: when updates are off the answer
// is the reason, a text for the log and the daemon's update status.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::update {

inline constexpr std::chrono::seconds kDefaultCheckInterval{21'600};
inline constexpr std::uint64_t kMinCheckIntervalMinutes = 10;

struct Plan {
  std::filesystem::path binary;  // managed_binary(), as given
  std::string channel_base;
  std::chrono::seconds interval{kDefaultCheckInterval};
};

// A plan, or the reason background updates are off.
using PlanOrReason = std::expected<Plan, std::string>;

// True when this process is the standalone install (managed_binary()).
bool supported(const Layout& layout);

// The check interval: the configured minutes raised to at least 10, times
// 60 s (capped where the seconds would not fit), or 6 hours when unset.
std::chrono::seconds check_interval(std::optional<std::uint64_t> minutes);

// Whether KESHD_NO_AUTO_UPDATE (its value, when set) turns updates off:
// anything but empty, "0" or "false" in any letter case, blanks around
// aside. A value that is not valid UTF-8 counts as unset.
bool no_auto_update_requested(std::optional<std::string_view> value);

// What the plan is decided from; background_plan() reads it from the
// process and the `update` settings of daemon.toml.
struct PlanInputs {
  std::expected<std::filesystem::path, std::string> managed;  // managed_binary()
  std::optional<std::string> channel_base;                    // channel_base()
  std::optional<std::string_view> no_auto_update;             // KESHD_NO_AUTO_UPDATE
  std::optional<bool> automatic;                              // `auto`; unset counts as true
  std::optional<std::uint64_t> check_interval_minutes;
};

// The first refusal, in this order: the managed_binary() reason; "KESHD_NO_
// AUTO_UPDATE is set"; "[update] auto = false in daemon.toml"; a build
// without any release channel. Else the plan.
PlanOrReason plan_from(PlanInputs inputs);

PlanOrReason background_plan(const Layout& layout, std::optional<bool> automatic,
                             std::optional<std::uint64_t> check_interval_minutes);

}  // namespace keshd::update
