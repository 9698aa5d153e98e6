/*
 * Derives the computed parts of the runtime reports: words for enumerations, the refresh record,
 * and the activation status with its blockers. to_dto turns enumeration values into words and
 * activation_blockers later compares those words, so both depend on wire_name. settle_activation
 * is the closing step over diagnostics its caller has filled: it orders the key sets, sets the
 * status, then builds the blockers, which read both. Nothing here keeps state between calls.
 */
#include "workspace/control/runtime_status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "quorval/records/json_value.hpp"

namespace keshd::workspace::control {
namespace {

std::string joined(const std::vector<std::string>& keys) {
  return fmt::format("{}", fmt::join(keys, ", "));
}

// std::unique drops only neighbouring repeats, so the sort must come first: B, A, B becomes A, B,
// B and then A, B.
void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Only an undecryptable blob carries a detail; the other two codes say everything themselves.
EnvActivationBlocker personal_blob_blocker(const ActivationFacts& facts) {
  switch (facts.personal_blob_failure) {
    case PersonalBlobFailure::Undecryptable:
      return {"personal_blob_undecryptable", facts.personal_blob_error};
    case PersonalBlobFailure::Missing:
      return {"personal_blob_missing", std::nullopt};
    case PersonalBlobFailure::StoreUninitialized:
      return {"personal_store_uninitialized", std::nullopt};
  }
  return {"personal_blob_missing", std::nullopt};
}

}  // namespace

// These words are output and are also searched for in activation_blockers, so a word has to be
// changed here and not at a place of use.
std::string_view wire_name(RefreshChangeKind kind) {
  switch (kind) {
    case RefreshChangeKind::Skills:
      return "skills";
    case RefreshChangeKind::Mcp:
      return "mcp";
    case RefreshChangeKind::EnvVars:
      return "env_vars";
    case RefreshChangeKind::ProviderAuth:
      return "provider_auth";
    case RefreshChangeKind::ProviderCatalog:
      return "provider_catalog";
    case RefreshChangeKind::Permissions:
      return "permissions";
    case RefreshChangeKind::QuorvalConfig:
      return "quorval_config";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new kind lacks its case.
  return "skills";
}

std::string_view wire_name(RefreshStatus status) {
  switch (status) {
    case RefreshStatus::Clean:
      return "clean";
    case RefreshStatus::Pending:
      return "pending";
    case RefreshStatus::Applying:
      return "applying";
    case RefreshStatus::Failed:
      return "failed";
  }
  return "pending";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past where a plain cast would round towards zero, so times before
  // 1970 work too: one second before the epoch falls on 1969-12-31 at 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  // Converting to nanoseconds fixes the unit of the subsecond count, whatever tick the system
  // clock has. The count stays below 1'000'000'000.
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  const auto nanos = static_cast<long long>(clock.subseconds().count());
  std::string fraction;
  // Tries the coarsest unit first, so the shortest exact form wins: 0 gives no fraction,
  // 250'000'000 gives ".250", 250'400'000 gives ".250400" and 1 gives ".000000001". Zero padding
  // keeps the digits at their decimal place.
  if (nanos % 1'000'000'000 == 0) {
    fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  // The offset is a fixed text because the clock's time is already UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(), fraction);
}

RuntimeRefreshDto to_dto(const RefreshStateView& state) {
  RuntimeRefreshDto dto;
  dto.status = std::string(wire_name(state.status));
  // The set is ordered by the enumeration, which is the kinds' fixed order.
  for (RefreshChangeKind kind : state.kinds)
    dto.change_kinds.emplace_back(wire_name(kind));
  dto.recommended_action = state.recommends_apply ? "apply_changes" : "none";
  dto.auto_apply_blocked_by_active_runtime = state.auto_apply_blocked_by_active_runtime;
  dto.last_detected_at = rfc3339_utc(state.last_detected_at);
  dto.last_error = state.last_error;
  return dto;
}

std::string activation_status(const std::optional<std::string>& resolved_fingerprint,
                              const std::optional<std::string>& active_handle_fingerprint) {
  // Comparing the optionals covers absence as well: two empty ones are equal, and an empty one
  // differs from any fingerprint, even an empty string.
  return resolved_fingerprint == active_handle_fingerprint ? "active" : "pending";
}

// The order of the checks below is the order of the output, so moving one changes the answer. The
// checks are independent and several blockers can appear together, except that a failed refresh
// rules out "env_vars_pending".
std::vector<EnvActivationBlocker> activation_blockers(const EnvActivationDiagnostics& d,
                                                      const ActivationFacts& facts) {
  std::vector<EnvActivationBlocker> out;
  auto add = [&](std::string_view code, std::optional<std::string> detail = std::nullopt) {
    out.push_back({std::string(code), std::move(detail)});
  };
  // An empty list is no blocker; a filled one becomes a single blocker with its keys in the
  // detail, such as "A, B".
  auto add_keys = [&](std::string_view code, const std::vector<std::string>& keys) {
    if (!keys.empty()) add(code, joined(keys));
  };

  if (!d.personal_blob_readable) out.push_back(personal_blob_blocker(facts));
  const RuntimeRefreshDto& refresh = d.refresh;
  // A failure is reported whatever kinds of change were waiting. A pending or applying refresh
  // counts only if it includes environment variables: ["skills"] adds nothing, ["skills",
  // "env_vars"] adds "env_vars_pending".
  if (refresh.status == "failed") {
    add("refresh_failed", refresh.last_error);
  } else if ((refresh.status == "pending" || refresh.status == "applying") &&
             holds(refresh.change_kinds, wire_name(RefreshChangeKind::EnvVars))) {
    add("env_vars_pending");
  }
  if (refresh.auto_apply_blocked_by_active_runtime) add("refresh_deferred_active_turn");
  // The detail is the count as text, "2" for two runtimes.
  if (d.active_runtime_count > 0) add("active_runtimes", std::to_string(d.active_runtime_count));
  if (d.workspace_has_active_turn) add("turn_in_progress");
  add_keys("host_env_shadowed", d.host_env_shadowed_keys);
  add_keys("unresolved_env_keys", d.unresolved_env_keys);
  add_keys("alias_collision", d.alias_collision_keys);
  add_keys("env_layer_override", d.override_keys);
  // Reads the status already stored in the diagnostics and does not compare fingerprints again, so
  // activation_status must be set before this runs.
  if (d.activation_status == "pending") add("env_snapshot_pending");
  if (facts.team_secret_missing) add("team_secret_missing");
  // Only the keys go into the detail; the full placeholder records stay in the diagnostics' own
  // list.
  if (!d.mcp_unresolved_placeholders.empty()) {
    std::vector<std::string> keys;
    for (const UnresolvedConfigPlaceholder& placeholder : d.mcp_unresolved_placeholders)
      keys.push_back(placeholder.key);
    add("mcp_placeholder_unresolved", joined(keys));
  }
  add_keys("missing_expected_env_keys", d.missing_expected_keys);
  add_keys("env_not_served", d.missing_served_env_keys);
  return out;
}

// The order matters: the blockers' details are joined from the sorted lists, and
// "env_snapshot_pending" depends on the new status. Override keys B, A, B thus give the detail "A,
// B". Earlier values of the status and the blockers are overwritten.
void settle_activation(EnvActivationDiagnostics& diagnostics, const ActivationFacts& facts) {
  sort_unique(diagnostics.override_keys);
  sort_unique(diagnostics.alias_collision_keys);
  sort_unique(diagnostics.unresolved_env_keys);
  diagnostics.activation_status =
      activation_status(diagnostics.resolved_env_fingerprint, diagnostics.active_handle_env_fingerprint);
  diagnostics.blockers = activation_blockers(diagnostics, facts);
}

}  // namespace keshd::workspace::control

namespace quorval::records {

// Goes through a JsonValue so that the library's to_json alone decides the members; no field list
// has to be kept in step here.
void Codec<keshd::workspace::control::EnvKeyActivationStatus>::write_json(
    JsonWriter& w, const keshd::workspace::control::EnvKeyActivationStatus& value) {
  Codec<JsonValue>::write_json(w, runtime_env::env_activation::to_json(value));
}

void Codec<keshd::workspace::control::UnresolvedConfigPlaceholder>::write_json(
    JsonWriter& w, const keshd::workspace::control::UnresolvedConfigPlaceholder& value) {
  Codec<JsonValue>::write_json(w, runtime_env::env_activation::to_json(value));
}

}  // namespace quorval::records
