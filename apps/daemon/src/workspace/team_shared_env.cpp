/*
 * Collects sealed variable files from a list of folders, opens them with one team secret and
 * merges the results. The secret is found first, since nothing can be opened without it;
 * candidate_dirs then fixes the order of the folders, and load_dir handles each one through
 * load_file. A bad file costs only its own key and a bad folder only its own variables, so the
 * merge goes on with the rest. Because later folders replace earlier values, the order of the list
 * is the order of precedence.
 */
#include "workspace/team_shared_env.hpp"

#include <algorithm>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "config/global_team_store.hpp"
#include "config/secret_store.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/env_catalog.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "quorval/runtime_env/team_crypto.hpp"
#include "quorval/runtime_env/team_provider.hpp"

namespace keshd::workspace::team_shared_env {
namespace {

namespace fs = std::filesystem;
namespace rt = quorval::runtime_env;
using Path = fs::path;

constexpr std::string_view kLogTarget = "keshd::team_shared_env";
constexpr std::string_view kSuffix = ".enc.json";
// A sealed variable is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxSealedFileBytes = 1024 * 1024;

// Changes only the bytes a to z, whatever the locale, so the bytes of non-ASCII UTF-8 characters
// pass through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Compared without regard to case because normalize_env_map would otherwise turn a "qv_api_key"
// into QV_API_KEY.
bool is_reserved(std::string_view name) {
  const std::string upper = ascii_upper(name);
  return upper == "QV_API_KEY" || upper == "QV_GATEWAY_TOKEN";
}

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::optional<std::string> team_secret(const Layout& layout, const Path& workspace,
                                       const std::optional<std::string>& team_id) {
  // The sealed store comes first. A failed load, a missing record or a blank secret is no error
  // here; each falls through to the lookup in env_catalog.
  if (team_id && !text::is_blank(*team_id)) {
    auto record = config::secret_store::SecretStore(layout).load(*team_id);
    if (record && record->oss_team_secret && !text::is_blank(*record->oss_team_secret)) {
      return record->oss_team_secret;
    }
  }
  std::optional<std::string_view> team;
  if (team_id) team = *team_id;
  return rt::env_catalog::resolve_team_env_secret(workspace, team,
                                                  rt::storage_namespace::brand_short_name_from_env());
}

std::vector<Path> candidate_dirs(const Layout& layout, const Path& workspace,
                                 const std::optional<std::string>& team_id) {
  const bool has_team = team_id && !text::is_blank(*team_id);
  std::vector<Path> dirs;
  // A path already listed is not added again and keeps its first place, which is the weaker one
  // since later folders win. It also keeps a folder from being opened twice and reporting its own
  // names as overridden.
  const auto add = [&dirs](Path dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  if (has_team) {
    add(config::global_team_store::resolve_team_dir(layout, workspace, *team_id) / "_secrets");
    add(config::global_team_store::global_team_dir(layout, *team_id) / "_secrets");
  }
  for (Path& dir : rt::env_catalog::team_secrets_dir_candidates_workspace(
           workspace, rt::team_provider::resolve_shared_dir_name(workspace))) {
    add(std::move(dir));
  }
  if (has_team) add(layout.team_cloud_dir(*team_id) / "_secrets");
  return dirs;
}

// One sealed file into the directory's result.
void load_file(const Path& path, std::string_view file_key, std::string_view secret,
               TeamEnvLoadDiagnostics& result) {
  const std::string shown = text::path_text(path);
  auto content = quorval::fileio::read_text(path, {.max_bytes = kMaxSealedFileBytes});
  if (!content) {
    log::warn(kLogTarget, fmt::format("failed to read team secret file: {}", content.error().message()),
              {{"path", shown}});
    result.unresolved_keys.emplace_back(file_key);
    return;
  }
  auto envelope = rt::team_crypto::read_encrypted_envelope(*content);
  if (!envelope) {
    log::warn(kLogTarget, fmt::format("failed to parse team secret file: {}", envelope.error()),
              {{"path", shown}});
    result.unresolved_keys.emplace_back(file_key);
    return;
  }
  auto entry = rt::team_crypto::decrypt_secret_for_team(*envelope, secret);
  if (!entry) {
    log::warn(kLogTarget, fmt::format("failed to decrypt team secret file: {}", entry.error().message()),
              {{"path", shown}});
    result.unresolved_keys.emplace_back(file_key);
    return;
  }
  // The name tested, and stored below, is the one inside the opened envelope, not the one in the
  // file name. A reserved entry is dropped silently and does not count as unresolved.
  if (is_reserved(entry->key_id)) return;
  result.sources.insert_or_assign(entry->key_id, shown);
  result.env.insert_or_assign(entry->key_id, std::move(entry->key));
}

std::expected<TeamEnvLoadDiagnostics, std::string> load_dir(const Path& dir, std::string_view secret) {
  std::error_code ec;
  // A missing folder is normal, as most candidates are optional; one whose status cannot be read
  // is also taken as empty.
  if (fs::status(dir, ec).type() == fs::file_type::not_found || ec) return TeamEnvLoadDiagnostics{};
  // The derived key is not used, only its error: a secret that yields no key fails the folder once
  // here instead of once for every file in it.
  if (auto key = rt::team_crypto::derive_key_with_salt(secret, rt::team_crypto::kCurrentSalt); !key) {
    return std::unexpected(key.error().message());
  }

  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // An iterator that reports an error becomes the end iterator, so the loop stops there and the
  // entries gathered so far are still loaded.
  for (const fs::directory_iterator end; it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec)
    log::warn(kLogTarget, fmt::format("failed to read team secret directory entry: {}", os_error_text(ec)));
  // The listing order of the file system is not stable; names are.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  TeamEnvLoadDiagnostics result;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().native();
    if (!quorval::types::text::is_valid_utf8(name) || name.size() < kSuffix.size() ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    // The file key is the name without its suffix: "db_url.enc.json" has 15 bytes, the suffix 9,
    // which leaves "db_url". It is used only to report a file that fails.
    load_file(entry.path(), std::string_view(name).substr(0, name.size() - kSuffix.size()), secret, result);
  }
  // Aliases are added per folder, before merging, so that a later folder's lower-case name also
  // replaces an earlier upper-case one. If the first folder has TOKEN=a and the second token=b,
  // the second brings TOKEN=b too and the merged TOKEN is b.
  result.env = normalize_env_map(std::move(result.env));
  sort_unique(result.unresolved_keys);
  return result;
}

}  // namespace

EnvMap normalize_env_map(EnvMap env) {
  // Gathered aside so that the map is not changed while it is walked. If "Foo" and "foo" both lack
  // a FOO, both queue one and the later in the map's order wins.
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& [name, value] : env) {
    std::string upper = ascii_upper(name);
    if (upper != name && !env.contains(upper)) aliases.emplace_back(std::move(upper), value);
  }
  for (auto& [name, value] : aliases)
    env.insert_or_assign(std::move(name), std::move(value));
  return env;
}

TeamEnvLoadDiagnostics load_team_env_for_workspace_detailed(const Layout& layout, const Path& workspace,
                                                            const std::optional<std::string>& team_id) {
  const std::string shown_workspace = text::path_text(workspace);
  const std::optional<std::string> secret = team_secret(layout, workspace, team_id);
  if (!secret) {
    if (team_id) {
      log::warn(kLogTarget,
                "team env secret missing; set it with `keshd team secrets set --team-secret-file -` (the "
                "64-hex secret on stdin)",
                {{"workspace", shown_workspace}});
    }
    return {};
  }

  TeamEnvLoadDiagnostics merged;
  for (const Path& dir : candidate_dirs(layout, workspace, team_id)) {
    const std::string shown_dir = text::path_text(dir);
    auto loaded = load_dir(dir, *secret);
    if (!loaded) {
      log::warn(kLogTarget, "failed to load team shared environment variables",
                {{"workspace", shown_workspace}, {"secrets_dir", shown_dir}, {"error", loaded.error()}});
      continue;
    }
    if (loaded->env.empty() && loaded->unresolved_keys.empty()) continue;
    log::info(kLogTarget, "merged team shared environment variables",
              {{"workspace", shown_workspace},
               {"secrets_dir", shown_dir},
               {"count", std::to_string(loaded->env.size())}});
    for (auto& [name, value] : loaded->env) {
      // Must be tested before the insert, after which the name is present in any case. Aliases
      // count as names here too.
      if (merged.env.contains(name)) merged.overridden_keys.push_back(name);
      merged.env.insert_or_assign(name, std::move(value));
    }
    for (auto& [name, source] : loaded->sources)
      merged.sources.insert_or_assign(name, std::move(source));
    for (std::string& key : loaded->unresolved_keys)
      merged.unresolved_keys.push_back(std::move(key));
  }
  merged.env = normalize_env_map(std::move(merged.env));
  // Waits until all folders are merged: a broken token.enc.json in one folder is no gap when
  // another folder, earlier or later, supplied "token".
  std::erase_if(merged.unresolved_keys,
                [&merged](const std::string& key) { return merged.env.contains(key); });
  sort_unique(merged.unresolved_keys);
  sort_unique(merged.overridden_keys);
  return merged;
}

}  // namespace keshd::workspace::team_shared_env
