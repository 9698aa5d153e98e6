/*
 * Turns stored provider documents into listings, and credentials requests into stored entries. A
 * read parses a whole document into a ProviderMap, which is then merged or flattened into
 * ProviderInfo values. A credentials write goes through read, build and put in that order:
 * build_provider_entry works on a copy, and only put_global_provider changes the file, inside
 * ConfigStore::apply_at. Failures come back as Io, Parse or InvalidInput, depending on the step
 * that failed. No state is held between calls; whatever takes a layout finds the file's path from
 * it again.
 */
#include "workspace/control/providers.hpp"

#include <sys/stat.h>

#include <string>

#include "config/home_tree.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/config_store.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
namespace rec = quorval::records;
using quorval::runtime_env::config_store::ConfigStore;

constexpr std::string_view kOpenAiCompatible = "@ai-sdk/openai-compatible";
constexpr std::string_view kWorkspaceFile = "quorval.json";

// A system error is worded from its code; any other read failure brings its own message.
std::string read_error_text(const quorval::fileio::ReadError& error) {
  return error.is_system_error() ? os_error_text(error.code) : error.message();
}

// The workspace's own provider entries; none when quorval.json is not there.
ControlResult<ProviderMap> workspace_entries(const fs::path& workspace) {
  const fs::path file = workspace / kWorkspaceFile;
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return ProviderMap{};
  auto text = quorval::fileio::read_text(file);
  if (!text) return std::unexpected(WorkspaceControlError::io(read_error_text(text.error())));
  auto parsed = read_providers_text(*text);
  if (!parsed) return std::unexpected(WorkspaceControlError::parse(std::move(parsed.error())));
  return std::move(parsed->provider);
}

// Hands out a copy, so the result does not depend on the map it was found in. No entry becomes
// nullopt, which build_provider_entry takes as a new provider.
std::optional<ProviderEntry> entry_of(const ProviderMap& entries, std::string_view id) {
  if (const ProviderEntry* entry = entries.find(id)) return *entry;
  return std::nullopt;
}

// Options are free JSON, so a missing option and one of another type both give null: {"apiKey": 5}
// reads like no key. The pointer looks into `entry` and must not be used after that option is
// replaced.
const std::string* string_option(const ProviderEntry& entry, std::string_view name) {
  const rec::JsonValue* value = entry.options.find(name);
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

}  // namespace

// The active team is looked up on each call, so the path follows a change of team.
fs::path providers_file_path(const Layout& layout) {
  return layout.team_state_dir(config::home_tree::active_team(layout)) / "providers.json";
}

// Two steps can fail, loading the JSON and reading it as a ProvidersFile. Both give Parse, even
// when the store's text starts with "io:".
ControlResult<ProvidersFile> read_providers_file(const Layout& layout) {
  auto document = ConfigStore::load_at(providers_file_path(layout));
  if (!document) return std::unexpected(WorkspaceControlError::parse(document.error().message()));
  auto file = read_providers_value(*document);
  if (!file) return std::unexpected(WorkspaceControlError::parse(std::move(file.error())));
  return std::move(*file);
}

// Starts from the workspace's entries and lays the device's over them, so shared ids keep their
// workspace place and new ones follow. Workspace a, b with device b, c gives a, the device's b,
// then c. An error in either document fails the whole merge.
ControlResult<ProviderMap> merged_provider_entries(const Layout& layout, const fs::path& workspace) {
  auto merged = workspace_entries(workspace);
  if (!merged) return merged;
  auto device = read_providers_file(layout);
  if (!device) return std::unexpected(std::move(device.error()));
  // The device entry wins as a whole; fields are not merged.
  for (auto& [id, entry] : device->provider)
    merged->insert_or_assign(id, std::move(entry));
  return merged;
}

// Looks only at the stored text; the provider itself is not asked whether the key works.
bool provider_entry_authenticated(const ProviderEntry& entry) {
  const std::string* key = string_option(entry, "apiKey");
  return key != nullptr && !text::is_blank(*key);
}

// Works on a copy and stores nothing; put_device_provider_auth passes the result to
// put_global_provider. What the request does not mention, such as other options and models, is
// carried over from `stored`.
ControlResult<ProviderEntry> build_provider_entry(const std::optional<ProviderEntry>& stored,
                                                  const ProviderAuthRequest& request) {
  ProviderEntry entry = stored.value_or(ProviderEntry{});
  // A blank key in the request keeps the stored one; a key is stored exactly
  // as sent, surrounding white space included.
  std::string key;
  if (!text::is_blank(request.api_key)) {
    key = request.api_key;
  } else if (const std::string* current = string_option(entry, "apiKey")) {
    // The key is copied out because `current` points into the option that is overwritten below.
    key = *current;
  }
  // Checked after the fallback, so a blank stored key is refused too: a request of " " over a
  // stored "" fails, while " " over "abc" goes on with "abc".
  if (text::is_blank(key))
    return std::unexpected(WorkspaceControlError::invalid_input("api_key must not be empty"));

  if (request.display_name) entry.name = *request.display_name;
  // A package already set is never replaced. A request with only a key leaves a missing npm
  // missing.
  if (!entry.npm && (request.display_name || request.base_url)) entry.npm = std::string(kOpenAiCompatible);
  entry.options.insert_or_assign("apiKey", rec::JsonValue(std::move(key)));
  if (request.base_url) entry.options.insert_or_assign("baseURL", rec::JsonValue(*request.base_url));
  // Adds or replaces the listed models and removes none. The stored value of a listed id is
  // replaced whole: model_id "m1" without a name becomes {"name": "m1"}, and other members it had
  // are dropped. If an id is listed twice, the later one stays.
  for (const ProviderModelConfig& model : request.models) {
    rec::JsonValue object = rec::JsonValue::object();
    object["name"] = model.model_name.value_or(model.model_id);
    entry.models.insert_or_assign(model.model_id, std::move(object));
  }
  return entry;
}

// The entry replaces the stored value as a whole, so callers must pass a complete entry and not
// just the changed members.
ControlResult<void> put_global_provider(const Layout& layout, std::string_view id,
                                        const ProviderEntry& entry) {
  const rec::JsonValue value = rec::to_json_value(entry);
  // The change is made on the document the store hands in under its lock, not on an earlier read,
  // which is what keeps other entries intact. A refusal inside the callback comes back as Io.
  auto written = ConfigStore::apply_at(
      providers_file_path(layout), [&](rec::JsonValue& document) -> std::expected<bool, std::string> {
        if (!document.is_object()) return std::unexpected("providers.json is not an object");
        // Makes the first entry possible in a document that has no "provider" yet.
        if (!document.contains("provider")) document["provider"] = rec::JsonValue::object();
        rec::JsonValue& providers = document["provider"];
        if (!providers.is_object()) return std::unexpected("providers.json `provider` is not an object");
        // An existing id keeps its place; a new one goes last.
        providers[std::string(id)] = value;
        return true;
      });
  if (!written) return std::unexpected(WorkspaceControlError::io(written.error().message()));
  return {};
}

ControlResult<void> remove_global_provider(const Layout& layout, std::string_view id) {
  auto written = ConfigStore::apply_at(providers_file_path(layout),
                                       [&](rec::JsonValue& document) -> std::expected<bool, std::string> {
                                         // Returning false tells the store that nothing changed,
                                         // so a missing "provider" or a missing id counts as
                                         // success without a write.
                                         auto providers = document.find("provider");
                                         if (providers == document.end()) return false;
                                         // Order is not kept: removing a from a, b, c leaves c, b.
                                         return rec::swap_remove(*providers, id);
                                       });
  if (!written) return std::unexpected(WorkspaceControlError::io(written.error().message()));
  return {};
}

// Reports whether a key is present and never the key itself. Without a stored name the id serves
// as display name.
ProviderInfo provider_info(std::string_view id, const ProviderEntry& entry) {
  ProviderInfo info;
  info.id = std::string(id);
  info.display_name = entry.name.value_or(std::string(id));
  info.authenticated = provider_entry_authenticated(entry);
  if (const std::string* url = string_option(entry, "baseURL")) info.base_url = *url;
  for (const auto& [model_id, model] : entry.models)
    info.models.push_back(model_id);
  return info;
}

std::vector<ProviderInfo> provider_infos(const ProviderMap& entries) {
  std::vector<ProviderInfo> infos;
  infos.reserve(entries.size());
  for (const auto& [id, entry] : entries)
    infos.push_back(provider_info(id, entry));
  return infos;
}

ControlResult<std::vector<ProviderInfo>> device_providers(const Layout& layout) {
  auto file = read_providers_file(layout);
  if (!file) return std::unexpected(std::move(file.error()));
  return provider_infos(file->provider);
}

ControlResult<ApplyOutcome> put_device_provider_auth(const Layout& layout, std::string_view id,
                                                     const ProviderAuthRequest& request) {
  // The stored entry is needed first, because a request with a blank key takes its key from there.
  // An unreadable file therefore stops the write before anything is changed.
  auto file = read_providers_file(layout);
  if (!file) return std::unexpected(std::move(file.error()));
  auto entry = build_provider_entry(entry_of(file->provider, id), request);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto stored = put_global_provider(layout, id, *entry); !stored) return std::unexpected(stored.error());
  return ApplyOutcome::RestartRequired;
}

}  // namespace keshd::workspace::control
