/*
 * Keeps the "team" provider entry in the providers JSON in step with the managed LLM state, and
 * converts that entry back into a provider when needed. mutate_team_provider edits a document it
 * is given and reports whether it changed, leaving loading and saving to the caller. In the other
 * direction, the entry read from disk can stand in for a state that is still unresolved, and a
 * provider can be packed as compact JSON for the environment. The workspace's shared folder name
 * is also read here, with a default for any unusable value.
 */
#include "quorval/runtime_env/team_provider.hpp"

#include <algorithm>

#include "json_text.hpp"
#include "log.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "text.hpp"

namespace quorval::runtime_env::team_provider {
namespace {

constexpr std::string_view kLogTarget = "quorval_runtime_env::team_provider";
// Both limits apply equally to the three model tiers built below.
constexpr int kContextLimit = 256000;
constexpr int kOutputLimit = 16000;

// The member at `key` when `object` is an object holding one, else null.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Decides whether a key already on disk survives a sync. Keys containing "${" are placeholders and
// are rewritten, as are keys longer than 5 characters that start with the gateway prefix. Anything
// else counts as the user's own key and is kept, including the empty string.
bool keeps_existing_key(const std::string& key) {
  if (key.find("${") != std::string::npos) return false;
  return !(key.size() > 5 && key.starts_with(kGatewayKeyPrefix));
}

std::string display_name_or_team(const std::string& name) {
  return name.empty() ? "Team" : name;
}

JsonValue tier(std::string_view name) {
  JsonValue limit = JsonValue::object();
  limit["context"] = kContextLimit;
  limit["output"] = kOutputLimit;
  JsonValue model = JsonValue::object();
  model["name"] = name;
  model["limit"] = std::move(limit);
  return model;
}

// Builds the whole entry afresh, so extra fields someone added to the old one are lost on a
// rewrite; only the API key is carried over, through the argument.
JsonValue build_entry(const ManagedLlmProvider& provider, const std::optional<std::string>& base_url_override,
                      std::string api_key) {
  JsonValue options = JsonValue::object();
  options["baseURL"] = base_url_override.value_or(provider.base_url);
  options["apiKey"] = std::move(api_key);
  JsonValue models = JsonValue::object();
  // The tier names are fixed here; the provider's own model list is not used for the entry on
  // disk.
  for (std::string_view name : {"default", "pro", "max"})
    models[std::string(name)] = tier(name);
  JsonValue entry = JsonValue::object();
  entry["npm"] = "@ai-sdk/openai-compatible";
  entry["name"] = display_name_or_team(provider.display_name);
  entry["options"] = std::move(options);
  entry["models"] = std::move(models);
  return entry;
}

// Walks provider.team.options.apiKey, where a missing or non-object level makes the rest null.
// Without a string key worth keeping, the placeholder is written.
std::string api_key_to_write(const JsonValue& root) {
  const JsonValue* provider = member(root, "provider");
  const JsonValue* team = provider ? member(*provider, "team") : nullptr;
  const JsonValue* options = team ? member(*team, "options") : nullptr;
  const JsonValue* key = options ? member(*options, "apiKey") : nullptr;
  if (key != nullptr && key->is_string() && keeps_existing_key(key->get_ref<const std::string&>())) {
    return key->get<std::string>();
  }
  return std::string(kApiKeyPlaceholder);
}

// The root must already be an object, which the caller checks. A provider object left empty is
// removed as well; one that still holds other providers stays.
bool remove_team_entry(JsonValue& root) {
  auto provider = root.find("provider");
  if (provider == root.end() || !provider->is_object() || !provider->contains("team")) return false;
  records::swap_remove(*provider, "team");
  if (provider->empty()) records::swap_remove(root, "provider");
  log::info(kLogTarget, "Removed stale provider.team from providers.json (managed LLM disabled)");
  return true;
}

}  // namespace

// Returns true if the document was changed, false if it already fits the state, and an error if
// its shape prevents the edit.
std::expected<bool, std::string> mutate_team_provider(JsonValue& root, const ManagedLlmState& state,
                                                      const std::optional<std::string>& base_url_override) {
  // Tested before the shape of the root, so an undecided state leaves even a malformed document
  // alone without an error.
  if (state.kind == ManagedLlmState::Kind::Unresolved) return false;
  if (!root.is_object()) return std::unexpected(std::string("providers.json root is not an object"));
  if (state.kind == ManagedLlmState::Kind::Disabled) return remove_team_entry(root);

  // Built before the old entry is replaced, because the key to keep is read from it.
  JsonValue entry = build_entry(state.provider, base_url_override, api_key_to_write(root));
  if (!root.contains("provider")) root["provider"] = JsonValue::object();
  JsonValue& provider = root["provider"];
  if (!provider.is_object()) return std::unexpected(std::string("provider is not an object"));
  // An equal entry is reported as no change. The comparison covers the key and base URL too, so a
  // new override alone counts as a change.
  if (const JsonValue* current = member(provider, "team"); current && json_equal(*current, entry))
    return false;
  provider["team"] = std::move(entry);
  log::info(kLogTarget, "Wrote provider.team to providers.json (synced from cloud managed LLM)",
            {{"base_url", state.provider.base_url}});
  return true;
}

// A failed load and a missing or non-object entry all give nullopt, so callers cannot tell them
// apart.
std::optional<JsonValue> read_global_team_provider() {
  auto root = config_store::ConfigStore::load_providers();
  if (!root) return std::nullopt;
  const JsonValue* provider = member(*root, "provider");
  const JsonValue* team = provider ? member(*provider, "team") : nullptr;
  if (team == nullptr || !team->is_object()) return std::nullopt;
  return *team;
}

// A non-blank baseURL is the one requirement. A missing name becomes "Team", and a model without a
// string name takes its id: {"pro": {}} gives id "pro" and name "pro".
std::optional<ManagedLlmProvider> managed_llm_provider_from_disk_team(const JsonValue& entry) {
  const JsonValue* options = member(entry, "options");
  const JsonValue* base_url = options ? member(*options, "baseURL") : nullptr;
  if (base_url == nullptr || !base_url->is_string() ||
      text::is_blank(base_url->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  ManagedLlmProvider provider;
  provider.base_url = base_url->get<std::string>();
  const JsonValue* name = member(entry, "name");
  provider.display_name = name && name->is_string() ? name->get<std::string>() : "Team";
  if (const JsonValue* models = member(entry, "models"); models && models->is_object()) {
    for (const auto& [id, model] : models->items()) {
      const JsonValue* model_name = member(model, "name");
      provider.models.push_back(
          {id, model_name && model_name->is_string() ? model_name->get<std::string>() : id});
    }
    // Sorting by id makes the order independent of how the file lists its models.
    std::stable_sort(provider.models.begin(), provider.models.end(),
                     [](const ManagedLlmModel& a, const ManagedLlmModel& b) { return a.id < b.id; });
  }
  return provider;
}

// Fills in an unresolved state from the entry on disk. Enabled and disabled states pass through
// untouched, so old disk data cannot override a decision already made.
ManagedLlmState stabilize_managed_llm_for_spawn(const ManagedLlmState& state,
                                                const std::optional<JsonValue>& entry) {
  if (state.kind != ManagedLlmState::Kind::Unresolved || !entry) return state;
  if (auto provider = managed_llm_provider_from_disk_team(*entry))
    return ManagedLlmState::enabled(std::move(*provider));
  return state;
}

// Models without an id are skipped, and an empty name falls back to the id. A provider with no
// usable models still yields an empty array.
std::string team_provider_env_payload(const ManagedLlmProvider& provider,
                                      const std::optional<std::string>& base_url_override) {
  JsonValue models = JsonValue::array();
  for (const ManagedLlmModel& model : provider.models) {
    if (model.id.empty()) continue;
    JsonValue item = JsonValue::object();
    item["id"] = model.id;
    item["name"] = model.name.empty() ? model.id : model.name;
    models.push_back(std::move(item));
  }
  JsonValue payload = JsonValue::object();
  payload["name"] = display_name_or_team(provider.display_name);
  payload["baseUrl"] = base_url_override.value_or(provider.base_url);
  // Carries the name of the variable that holds the token, not the token itself.
  payload["apiKeyEnv"] = kGatewayTokenVar;
  payload["models"] = std::move(models);
  return json_text::to_compact(payload);
}

// Reads team.sharedDirName from the workspace config, which may be the legacy file if only that
// exists. An unreadable file, bad JSON or a missing or blank name gives the default, with no error
// reported.
std::string resolve_shared_dir_name(const std::filesystem::path& workspace) {
  const std::string fallback(kDefaultSharedDirName);
  auto content = fileio::read_text(storage_namespace::resolve_workspace_config_path_from_env(workspace));
  if (!content) return fallback;
  auto config = json_text::parse(*content);
  if (!config) return fallback;
  const JsonValue* team = member(*config, "team");
  const JsonValue* name = team ? member(*team, "sharedDirName") : nullptr;
  if (name == nullptr || !name->is_string() || text::is_blank(name->get_ref<const std::string&>()))
    return fallback;
  // The name becomes a folder inside the workspace; one that could leave it is not used.
  if (!storage_namespace::is_single_path_component(name->get_ref<const std::string&>())) return fallback;
  return name->get<std::string>();
}

// Puts a mutation's plain text error into the store's error type, as a parse error; map_store_err
// later takes the message back out for callers.
config_store::ConfigStoreError map_mutate_err(std::string message) {
  return config_store::ConfigStoreError::parse(std::move(message));
}

TeamProviderError map_store_err(const config_store::ConfigStoreError& error) {
  return {error.message()};
}

}  // namespace quorval::runtime_env::team_provider
