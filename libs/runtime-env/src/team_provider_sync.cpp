/*
 * Applies the managed LLM state to the global providers file, then puts the resolved gateway token
 * into the team entry. These are two separate store updates, so an error in the second does not
 * undo the first.
 */
#include "quorval/runtime_env/team_provider_sync.hpp"

namespace quorval::runtime_env::team_provider_sync {
namespace {

using config_store::ConfigStore;
using team_provider::kGatewayTokenVar;

// Replaces the entry's key with the token when the entry has a string key
// that differs from it.
std::expected<bool, std::string> store_token(JsonValue& root, const std::string& token) {
  // Missing levels are never created, so a token is stored only where an entry already has a
  // string apiKey.
  auto provider = root.find("provider");
  if (provider == root.end() || !provider->is_object()) return false;
  auto team = provider->find("team");
  if (team == provider->end() || !team->is_object()) return false;
  auto options = team->find("options");
  if (options == team->end() || !options->is_object()) return false;
  auto key = options->find("apiKey");
  if (key == options->end() || !key->is_string() || key->get_ref<const std::string&>() == token) return false;
  *key = token;
  return true;
}

}  // namespace

std::expected<bool, TeamProviderError> ensure_global_team_provider(
    const ManagedLlmState& state, const std::optional<std::string>& base_url_override) {
  // Returns before the store is opened, so an undecided state causes no file access here.
  if (state.kind == ManagedLlmState::Kind::Unresolved) return false;
  auto changed = ConfigStore::apply_providers(
      [&](JsonValue& root) { return team_provider::mutate_team_provider(root, state, base_url_override); });
  if (!changed) return std::unexpected(team_provider::map_store_err(changed.error()));
  return *changed;
}

std::expected<bool, TeamProviderError> sync_global_team_provider(
    const ManagedLlmState& state, const EnvMap& variables,
    const std::optional<std::string>& base_url_override) {
  // Must come first: it may write a placeholder key, which the token then replaces, or remove the
  // entry, leaving the second step nothing to change.
  auto ensured = ensure_global_team_provider(state, base_url_override);
  if (!ensured) return ensured;
  auto token = variables.find(kGatewayTokenVar);
  // Without a token the key stays as the first step left it.
  if (token == variables.end()) return *ensured;
  auto stored =
      ConfigStore::apply_providers([&](JsonValue& root) { return store_token(root, token->second); });
  if (!stored) return std::unexpected(team_provider::map_store_err(stored.error()));
  // True if either step changed the document.
  return *ensured || *stored;
}

}  // namespace quorval::runtime_env::team_provider_sync
