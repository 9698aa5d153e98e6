#pragma once

// The records in which the daemon reports on a workspace's agent runtime:
// its status, its pending refresh, and why its agents do or do not yet see
// the environment they should. All are written as JSON objects with every
// key always present (null for an absent value, [] for an empty list), in
// the order declared here; none is read back.
//
// The workspace HTTP API fills most fields. This header fixes their shape
// and the rules that derive one field from others: the order of change
// kinds, "activationStatus" from the two fingerprints, and the blocker list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/codec.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/runtime_env/env_activation.hpp"

namespace keshd::workspace::control {

// ---- refresh ---------------------------------------------------------------

// Kinds of configuration change, in their fixed order: the order of
// "change_kinds".
enum class RefreshChangeKind {
  Skills,
  Mcp,
  EnvVars,
  ProviderAuth,
  ProviderCatalog,
  Permissions,
  QuorvalConfig
};

// "skills", "mcp", "env_vars", "provider_auth", "provider_catalog",
// "permissions", "quorval_config".
std::string_view wire_name(RefreshChangeKind kind);

enum class RefreshStatus { Clean, Pending, Applying, Failed };

// "clean", "pending", "applying", "failed".
std::string_view wire_name(RefreshStatus status);

// The changes that wait to be applied to a workspace's runtime.
struct RuntimeRefreshDto {
  std::string status = "clean";
  std::vector<std::string> change_kinds;
  std::string recommended_action = "none";  // or "apply_changes"
  bool auto_apply_blocked_by_active_runtime = false;
  std::optional<std::string> last_detected_at;  // RFC 3339
  std::optional<std::string> last_error;

  // Nothing pending: for a workspace of which no refresh state is held.
  static RuntimeRefreshDto clean() { return {}; }

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RuntimeRefreshDto;
    return rec::record(
        "RuntimeRefreshDto", rec::field("status", &R::status), rec::field("change_kinds", &R::change_kinds),
        rec::field("recommended_action", &R::recommended_action),
        rec::field("auto_apply_blocked_by_active_runtime", &R::auto_apply_blocked_by_active_runtime),
        rec::field("last_detected_at", &R::last_detected_at), rec::field("last_error", &R::last_error));
  }

  bool operator==(const RuntimeRefreshDto&) const = default;
};

// What of a workspace's refresh state the answer shows; the refresh
// coordinator keeps the state and converts it with to_dto.
struct RefreshStateView {
  RefreshStatus status = RefreshStatus::Pending;
  std::set<RefreshChangeKind> kinds;
  bool recommends_apply = false;
  bool auto_apply_blocked_by_active_runtime = false;
  std::chrono::system_clock::time_point last_detected_at;
  std::optional<std::string> last_error;
};

// Kinds in their fixed order; "last_detected_at" always present, in UTC
// ("2024-05-01T12:00:00.250+00:00": fraction digits only as many groups of
// three as the time needs).
RuntimeRefreshDto to_dto(const RefreshStateView& state);

std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// ---- runtime status ----------------------------------------------------------

struct RuntimeStatus {
  std::string workspace_id;  // as the caller gave it
  bool ready = false;        // the agent backend can be launched
  std::string backend;       // "unknown", "claude-code", "opencode", "codex", "pi", "cursor"
  std::optional<std::string> current_model;
  RuntimeRefreshDto refresh;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RuntimeStatus;
    return rec::record("RuntimeStatus", rec::field("workspace_id", &R::workspace_id),
                       rec::field("ready", &R::ready), rec::field("backend", &R::backend),
                       rec::field("current_model", &R::current_model), rec::field("refresh", &R::refresh));
  }

  bool operator==(const RuntimeStatus&) const = default;
};

// ---- agent host pool statistics -------------------------------------------------

// A host's lifecycle state.
enum class HostLifecycle { Starting, Ready, Draining, Stopped };

constexpr auto describe(quorval::records::Tag<HostLifecycle>) {
  return quorval::records::string_enum<HostLifecycle>("HostLifecycle", {{HostLifecycle::Starting, "starting"},
                                                                        {HostLifecycle::Ready, "ready"},
                                                                        {HostLifecycle::Draining, "draining"},
                                                                        {HostLifecycle::Stopped, "stopped"}});
}

// A duration as {"secs", "nanos"}.
struct DurationDto {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Duration", rec::field("secs", &DurationDto::secs),
                       rec::field("nanos", &DurationDto::nanos));
  }

  bool operator==(const DurationDto&) const = default;
};

// The agent host pool's statistics for one workspace domain. The pool that
// fills it lives in the runtime module; default-constructed it is the empty
// value (every optional null, every count 0).
struct DomainHostStats {
  std::optional<std::string> current_generation;
  std::optional<HostLifecycle> current_lifecycle;
  std::optional<std::string> pending_lifecycle;
  std::optional<std::string> current_revision;
  std::optional<std::string> requested_revision;
  std::uint64_t current_routes = 0;
  std::uint64_t draining_generations = 0;
  std::uint64_t draining_routes = 0;
  std::optional<DurationDto> idle_age;
  std::uint64_t queued_acquisitions = 0;
  std::optional<std::string> last_error;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = DomainHostStats;
    return rec::record("DomainHostStats", rec::field("currentGeneration", &R::current_generation),
                       rec::field("currentLifecycle", &R::current_lifecycle),
                       rec::field("pendingLifecycle", &R::pending_lifecycle),
                       rec::field("currentRevision", &R::current_revision),
                       rec::field("requestedRevision", &R::requested_revision),
                       rec::field("currentRoutes", &R::current_routes),
                       rec::field("drainingGenerations", &R::draining_generations),
                       rec::field("drainingRoutes", &R::draining_routes), rec::field("idleAge", &R::idle_age),
                       rec::field("queuedAcquisitions", &R::queued_acquisitions),
                       rec::field("lastError", &R::last_error));
  }

  bool operator==(const DomainHostStats&) const = default;
};

// ---- environment activation ---------------------------------------------------------

struct EnvActivationBlocker {
  std::string code;
  std::optional<std::string> detail;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("EnvActivationBlocker", rec::field("code", &EnvActivationBlocker::code),
                       rec::field("detail", &EnvActivationBlocker::detail));
  }

  bool operator==(const EnvActivationBlocker&) const = default;
};

using quorval::runtime_env::env_activation::EnvKeyActivationStatus;
using quorval::runtime_env::env_activation::UnresolvedConfigPlaceholder;

// Why a workspace's agents do or do not yet see their environment: 29 keys.
// This daemon runs no long-running served agent host, so the three
// "opencodeServe…" keys stay false, 0 and [].
struct EnvActivationDiagnostics {
  std::uint64_t personal_env_var_count = 0;
  std::uint64_t personal_blob_user_var_count = 0;
  bool personal_blob_readable = false;
  std::optional<std::string> personal_load_error;
  std::uint64_t team_env_var_count = 0;
  std::uint64_t system_env_var_count = 0;
  bool opencode_serve_running = false;
  std::uint64_t opencode_serve_cached_env_count = 0;
  std::uint64_t active_runtime_count = 0;
  bool workspace_has_active_turn = false;
  RuntimeRefreshDto refresh;
  DomainHostStats host_pool;
  std::vector<std::string> host_env_shadowed_keys;
  std::optional<std::string> resolved_env_fingerprint;  // of the environment a new host would get
  std::vector<std::string> override_keys;               // sorted, no repeats
  std::vector<std::string> alias_collision_keys;        // sorted, no repeats
  std::vector<std::string> unresolved_env_keys;         // sorted, no repeats
  std::string activation_status = "active";             // "active" or "pending"
  std::vector<EnvActivationBlocker> blockers;
  std::vector<std::string> expected_env_keys;
  std::vector<std::string> effective_env_keys;
  std::vector<std::string> missing_expected_keys;
  std::vector<EnvKeyActivationStatus> key_statuses;
  std::vector<UnresolvedConfigPlaceholder> mcp_unresolved_placeholders;
  std::optional<std::string> active_handle_env_fingerprint;  // of the running host; null when none runs
  bool team_secret_configured = false;
  std::vector<std::string> opencode_serve_cached_env_keys;
  std::vector<std::string> missing_served_env_keys;
  std::vector<std::string> active_handle_env_keys;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = EnvActivationDiagnostics;
    return rec::record(
        "EnvActivationDiagnostics", rec::field("personalEnvVarCount", &R::personal_env_var_count),
        rec::field("personalBlobUserVarCount", &R::personal_blob_user_var_count),
        rec::field("personalBlobReadable", &R::personal_blob_readable),
        rec::field("personalLoadError", &R::personal_load_error),
        rec::field("teamEnvVarCount", &R::team_env_var_count),
        rec::field("systemEnvVarCount", &R::system_env_var_count),
        rec::field("opencodeServeRunning", &R::opencode_serve_running),
        rec::field("opencodeServeCachedEnvCount", &R::opencode_serve_cached_env_count),
        rec::field("activeRuntimeCount", &R::active_runtime_count),
        rec::field("workspaceHasActiveTurn", &R::workspace_has_active_turn),
        rec::field("refresh", &R::refresh), rec::field("hostPool", &R::host_pool),
        rec::field("hostEnvShadowedKeys", &R::host_env_shadowed_keys),
        rec::field("resolvedEnvFingerprint", &R::resolved_env_fingerprint),
        rec::field("overrideKeys", &R::override_keys),
        rec::field("aliasCollisionKeys", &R::alias_collision_keys),
        rec::field("unresolvedEnvKeys", &R::unresolved_env_keys),
        rec::field("activationStatus", &R::activation_status), rec::field("blockers", &R::blockers),
        rec::field("expectedEnvKeys", &R::expected_env_keys),
        rec::field("effectiveEnvKeys", &R::effective_env_keys),
        rec::field("missingExpectedKeys", &R::missing_expected_keys),
        rec::field("keyStatuses", &R::key_statuses),
        rec::field("mcpUnresolvedPlaceholders", &R::mcp_unresolved_placeholders),
        rec::field("activeHandleEnvFingerprint", &R::active_handle_env_fingerprint),
        rec::field("teamSecretConfigured", &R::team_secret_configured),
        rec::field("opencodeServeCachedEnvKeys", &R::opencode_serve_cached_env_keys),
        rec::field("missingServedEnvKeys", &R::missing_served_env_keys),
        rec::field("activeHandleEnvKeys", &R::active_handle_env_keys));
  }
};

// Why the personal secrets blob could not be read.
enum class PersonalBlobFailure {
  Undecryptable,       // it is there but does not decrypt
  Missing,             // the personal store is initialised, the blob is not there
  StoreUninitialized,  // the personal store is not initialised
};

// What the blocker list needs beyond the diagnostics' own keys.
struct ActivationFacts {
  // Read only when "personalBlobReadable" is false.
  PersonalBlobFailure personal_blob_failure = PersonalBlobFailure::Missing;
  std::optional<std::string> personal_blob_error;  // the detail of Undecryptable
  // The team secret did not resolve although the workspace's team
  // environment needs it.
  bool team_secret_missing = false;
};

// "active" when both fingerprints are absent or both present and equal;
// "pending" otherwise.
std::string activation_status(const std::optional<std::string>& resolved_fingerprint,
                              const std::optional<std::string>& active_handle_fingerprint);

// The blockers, in their fixed order, from the diagnostics' other keys.
std::vector<EnvActivationBlocker> activation_blockers(const EnvActivationDiagnostics& diagnostics,
                                                      const ActivationFacts& facts);

// Sorts the three key lists that are sets (override, alias collision,
// unresolved) and drops repeats, then sets "activationStatus" and
// "blockers" from the rest. The filler calls it last.
void settle_activation(EnvActivationDiagnostics& diagnostics, const ActivationFacts& facts);

}  // namespace keshd::workspace::control

// The library's own records, written whole as its to_json gives them.
namespace quorval::records {

template <>
struct Codec<keshd::workspace::control::EnvKeyActivationStatus> {
  static void write_json(JsonWriter& w, const keshd::workspace::control::EnvKeyActivationStatus& value);
};

template <>
struct Codec<keshd::workspace::control::UnresolvedConfigPlaceholder> {
  static void write_json(JsonWriter& w, const keshd::workspace::control::UnresolvedConfigPlaceholder& value);
};

}  // namespace quorval::records
