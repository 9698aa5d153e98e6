#pragma once

// Why an agent does or does not see a variable: the state of every key a
// workspace is expected to have, expected keys that did not resolve, keys
// the serving agent process lacks, and "${...}" placeholders of the MCP
// configuration that no binding fills.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/runtime_env/env_map.hpp"
#include "quorval/runtime_env/json_value.hpp"
#include "quorval/runtime_env/resolved_env.hpp"

namespace quorval::runtime_env::env_activation {

using resolved_env::EnvScope;
using resolved_env::ResolvedEnvSnapshot;

struct EnvKeyActivationStatus {
  std::string key;
  EnvScope scope = EnvScope::Personal;
  std::string status;  // "unresolved", "host_shadowed", "overridden", "pending_session", "active", ...
  bool operator==(const EnvKeyActivationStatus&) const = default;
};

struct UnresolvedConfigPlaceholder {
  std::string path;         // "mcp.servers.a.env.TOKEN"
  std::string placeholder;  // "${SECRET_X}"
  std::string key;          // "SECRET_X"
  bool operator==(const UnresolvedConfigPlaceholder&) const = default;
};

struct EnvActivationInput {
  EnvMap personal_env;
  EnvMap team_env;
  ResolvedEnvSnapshot snapshot;
  std::vector<std::string> unresolved_keys;
  std::vector<std::string> override_keys;
  std::vector<std::string> host_shadowed_keys;
  std::string runtime_state;  // "active" when the running host has the current environment
  std::vector<std::string> served_keys;
  bool session_pending = false;
  std::optional<ResolvedEnvSnapshot> active_snapshot;
};

struct EnvActivationAnalysis {
  std::vector<std::string> expected_keys;
  std::vector<std::string> resolved_keys;
  std::vector<std::string> missing_expected_keys;
  std::vector<std::string> served_keys;
  std::vector<std::string> missing_served_keys;
  std::vector<std::string> active_handle_keys;
  std::vector<EnvKeyActivationStatus> key_statuses;
  std::vector<UnresolvedConfigPlaceholder> unresolved_placeholders;  // filled by the caller
};

EnvActivationAnalysis analyze_env_activation(const EnvActivationInput& input);

std::string classify_key(std::string_view key, EnvScope scope, const EnvActivationInput& input);

// ASCII-case-insensitive membership.
bool key_in_list(const std::vector<std::string>& list, std::string_view key);

// The key, or its ASCII upper-case form, is bound.
bool binding_contains_key(const EnvMap& bindings, std::string_view key);

// The snapshot's direct keys (no alias, no system value), sorted ignoring
// case, case-only duplicates removed.
std::vector<std::string> extract_handle_env_keys(const ResolvedEnvSnapshot& snapshot);

// Placeholders of the workspace's MCP configuration ("mcp" of its mcp.json)
// that the bindings do not fill, sorted by path.
std::vector<UnresolvedConfigPlaceholder> find_unresolved_config_placeholders(
    const std::filesystem::path& workspace, const EnvMap& bindings);

void collect_placeholders_in_value(const JsonValue& value, const std::string& path, const EnvMap& bindings,
                                   std::vector<UnresolvedConfigPlaceholder>& out);

JsonValue to_json(const EnvKeyActivationStatus& status);
JsonValue to_json(const UnresolvedConfigPlaceholder& placeholder);
JsonValue to_json(const std::vector<EnvKeyActivationStatus>& statuses);
JsonValue to_json(const std::vector<UnresolvedConfigPlaceholder>& placeholders);

}  // namespace quorval::runtime_env::env_activation
