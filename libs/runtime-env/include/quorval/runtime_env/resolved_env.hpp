#pragma once

// An agent runtime's environment merged from its layers (personal, team,
// system), with the origin of every binding, every value that lost to
// another, upper-case and underscore aliases, and a fingerprint that tells
// whether two environments differ.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/runtime_env/env_map.hpp"

namespace quorval::runtime_env::resolved_env {

enum class EnvScope : std::uint8_t { Personal = 0, Team = 1, System = 2 };

// "personal", "team" or "system", as JSON writes it.
std::string_view to_string(EnvScope scope);

enum class EnvBindingKind : std::uint8_t {
  Personal = 0,
  Team = 1,
  System = 2,
  UppercaseAlias = 3,
  DotAlias = 4
};

struct EnvProvenance {
  std::string key;
  std::optional<std::string> alias_of;  // the key an alias was copied from
  std::optional<std::string> source;    // where the value was read from, once annotated
  EnvScope scope = EnvScope::Personal;
  EnvBindingKind kind = EnvBindingKind::Personal;
  bool operator==(const EnvProvenance&) const = default;
};

// A value not in effect because another one is.
struct EnvOverride {
  std::string key;
  EnvProvenance overridden;
  EnvProvenance winner;
  bool alias_collision = false;  // true when an alias was involved
  bool operator==(const EnvOverride&) const = default;
};

// A key a layer was expected to supply but could not.
struct UnresolvedEnv {
  std::string key;
  EnvScope scope = EnvScope::Team;
  std::uint8_t reason = 0;
  bool operator==(const UnresolvedEnv&) const = default;
};

// Team variable name to the sealed record file it was opened from.
using TeamSources = std::map<std::string, std::string, std::less<>>;

struct ResolvedEnvSnapshot {
  std::string fingerprint;                // 64 lower-case hexadecimal digits
  std::vector<EnvProvenance> provenance;  // one per binding, sorted by key
  std::vector<EnvOverride> overrides;     // sorted by key, stable
  std::vector<UnresolvedEnv> unresolved;
  EnvMap bindings;

  // Binds `key`, recording an override when it was bound before.
  void insert_direct(std::string key, std::string value, EnvScope scope, EnvBindingKind kind);

  // Sets `source` on every provenance, overrides included.
  void annotate_sources(const std::optional<std::string>& personal_source, const TeamSources& team_sources);

  // The provenance of a bound key, or null.
  const EnvProvenance* provenance_of(std::string_view key) const;
};

// The daemon's own values for one runtime.
struct SystemEnvContext {
  std::string actor_id;                         // "actor_id" when not empty
  std::string display_name;                     // "display_name" when not empty
  std::optional<std::string> gateway_token;     // "qv_gateway_token" when not empty
  std::optional<std::string> gateway_base_url;  // no binding; the provider entry's base URL override
};

ResolvedEnvSnapshot resolve_runtime_env(EnvMap personal, const EnvMap& team, const SystemEnvContext& system);

// The fingerprint of any environment: equal maps give equal text within one
// process; the key is random per process.
std::string fingerprint_bindings(const EnvMap& bindings);

void annotate_provenance(EnvProvenance& provenance, const std::optional<std::string>& personal_source,
                         const TeamSources& team_sources);

}  // namespace quorval::runtime_env::resolved_env
