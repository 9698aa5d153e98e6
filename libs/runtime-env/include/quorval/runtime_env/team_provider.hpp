#pragma once

// The team's managed model provider: the entry "provider"."team" of
// providers.json that follows the managed service's state, the provider as
// rebuilt from that entry, the compact payload handed to agents, and the name
// of the team's shared folder in a workspace.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/runtime_env/config_store.hpp"
#include "quorval/runtime_env/json_value.hpp"

namespace quorval::runtime_env::team_provider {

// The placeholder written instead of a key: the agent reads the token from
// its environment variable qv_gateway_token.
inline constexpr std::string_view kApiKeyPlaceholder = "${qv_gateway_token}";
inline constexpr std::string_view kGatewayTokenVar = "qv_gateway_token";
// Keys issued by the team's AI gateway begin with this; they are never kept
// in the file across syncs.
inline constexpr std::string_view kGatewayKeyPrefix = "qv-gw-";
inline constexpr std::string_view kDefaultSharedDirName = "quorval-team";

struct ManagedLlmModel {
  std::string id;
  std::string name;  // may be empty
  bool operator==(const ManagedLlmModel&) const = default;
};

struct ManagedLlmProvider {
  std::string display_name;  // may be empty
  std::string base_url;
  std::vector<ManagedLlmModel> models;
  bool operator==(const ManagedLlmProvider&) const = default;
};

// What is known of the managed service.
struct ManagedLlmState {
  enum class Kind { Unresolved, Disabled, Enabled };
  Kind kind = Kind::Unresolved;
  ManagedLlmProvider provider;  // meaningful when Enabled

  static ManagedLlmState unresolved() { return {}; }
  static ManagedLlmState disabled() { return {Kind::Disabled, {}}; }
  static ManagedLlmState enabled(ManagedLlmProvider provider) { return {Kind::Enabled, std::move(provider)}; }
  bool operator==(const ManagedLlmState&) const = default;
};

// The error of ensure and sync: the configuration store's display text.
struct TeamProviderError {
  std::string message;
  bool operator==(const TeamProviderError&) const = default;
};

// The edit of providers.json: writes, removes or leaves the team entry
// according to the state. Reports whether it changed the root.
std::expected<bool, std::string> mutate_team_provider(JsonValue& root, const ManagedLlmState& state,
                                                      const std::optional<std::string>& base_url_override);

// A copy of "provider"."team" from providers.json; none when absent or unreadable.
std::optional<JsonValue> read_global_team_provider();

// The provider described by an entry on disk; none without a usable base URL.
std::optional<ManagedLlmProvider> managed_llm_provider_from_disk_team(const JsonValue& entry);

// The state to start an agent with: an unresolved state takes the provider
// from the entry on disk when there is one.
ManagedLlmState stabilize_managed_llm_for_spawn(const ManagedLlmState& state,
                                                const std::optional<JsonValue>& entry);

// The compact JSON an agent receives in QUORVAL_TEAM_PROVIDER.
std::string team_provider_env_payload(const ManagedLlmProvider& provider,
                                      const std::optional<std::string>& base_url_override);

// "team"."sharedDirName" of the workspace configuration, else "quorval-team".
std::string resolve_shared_dir_name(const std::filesystem::path& workspace);

config_store::ConfigStoreError map_mutate_err(std::string message);
TeamProviderError map_store_err(const config_store::ConfigStoreError& error);

}  // namespace quorval::runtime_env::team_provider
