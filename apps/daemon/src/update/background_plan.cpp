/*
 * Decides whether this daemon updates itself in the background, and how often. background_plan()
 * gathers the facts from the process and the settings, and plan_from() judges them without reading
 * anything else, so the decision depends on its inputs alone. The first refusal found becomes the
 * error text; a Plan is built only when none applies.
 */
#include "update/background_plan.hpp"

#include <cstdlib>
#include <limits>

#include "core/text.hpp"
#include "quorval/types/text.hpp"
#include "update/channel.hpp"
#include "update/managed_binary.hpp"

namespace keshd::update {

namespace {
constexpr const char* kNoAutoUpdateVariable = "KESHD_NO_AUTO_UPDATE";
// Far beyond any useful interval, and still safe to add to a clock reading.
constexpr std::uint64_t kMaxCheckIntervalMinutes = 100ULL * 365 * 24 * 60;
}  // namespace

bool supported(const Layout& layout) {
  return managed_binary(layout).has_value();
}

std::chrono::seconds check_interval(std::optional<std::uint64_t> minutes) {
  if (!minutes) return kDefaultCheckInterval;
  std::uint64_t whole = *minutes;
  // Both limits apply before the multiplication: 0 or 3 minutes become 10, so 600 s, and the upper
  // cap of 52,560,000 minutes keeps the product at 3,153,600,000 s, far from overflow.
  if (whole < kMinCheckIntervalMinutes) whole = kMinCheckIntervalMinutes;
  if (whole > kMaxCheckIntervalMinutes) whole = kMaxCheckIntervalMinutes;
  return std::chrono::seconds(static_cast<std::int64_t>(whole * 60));
}

bool no_auto_update_requested(std::optional<std::string_view> value) {
  if (!value || !quorval::types::text::is_valid_utf8(*value)) return false;
  const std::string_view trimmed = text::trim(*value);
  // " FALSE " leaves updates on, but other words such as "no" or "00" turn them off.
  return !trimmed.empty() && trimmed != "0" && text::ascii_lower(trimmed) != "false";
}

PlanOrReason plan_from(PlanInputs inputs) {
  if (!inputs.managed) return std::unexpected(std::move(inputs.managed.error()));
  if (no_auto_update_requested(inputs.no_auto_update))
    return std::unexpected(std::string(kNoAutoUpdateVariable) + " is set");
  // An unset optional does not equal false, so only an explicit false refuses.
  if (inputs.automatic == false) return std::unexpected(std::string("[update] auto = false in daemon.toml"));
  // Source builds carry no channel; the command-line update says the same.
  if (!inputs.channel_base)
    return std::unexpected(std::string(
        "this keshd build has no release channel to update from; set KESHD_UPDATE_BASE_URL to point at one"));
  Plan plan;
  plan.binary = std::move(*inputs.managed);
  plan.channel_base = std::move(*inputs.channel_base);
  plan.interval = check_interval(inputs.check_interval_minutes);
  return plan;
}

PlanOrReason background_plan(const Layout& layout, std::optional<bool> automatic,
                             std::optional<std::uint64_t> check_interval_minutes) {
  // The view made from this pointer is read only inside plan_from(); the Plan keeps no part of it.
  const char* no_auto = std::getenv(kNoAutoUpdateVariable);
  PlanInputs inputs{
      .managed = managed_binary(layout),
      .channel_base = channel_base(),
      .no_auto_update = no_auto == nullptr ? std::nullopt : std::optional<std::string_view>(no_auto),
      .automatic = automatic,
      .check_interval_minutes = check_interval_minutes,
  };
  return plan_from(std::move(inputs));
}

}  // namespace keshd::update
