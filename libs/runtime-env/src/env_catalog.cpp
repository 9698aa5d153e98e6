/*
 * Finds a team's environment secret and lists the workspace folders in which team secrets may lie.
 * The secret is looked for in the workspace configuration first and in the personal store second,
 * both under the same brand name. Brand and folder names given by callers are used in paths only
 * when they form a single path component.
 */
#include "quorval/runtime_env/env_catalog.hpp"

#include <algorithm>

#include "json_text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/personal_secrets.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "text.hpp"

namespace quorval::runtime_env::env_catalog {
namespace {

constexpr std::string_view kDefaultSharedDir = "quorval-team";
constexpr std::string_view kLegacySharedDir = "palvenor";

// A brand that is absent or fails the component test, such as "a/b", is replaced by the name from
// the environment instead of causing an error.
std::string brand_or_env(std::optional<std::string_view> brand) {
  if (brand) {
    std::string_view trimmed = text::trim(*brand);
    // The brand names the personal store's directory; it must stay one component.
    if (storage_namespace::is_single_path_component(trimmed)) return std::string(trimmed);
  }
  return storage_namespace::brand_short_name_from_env();
}

// Each failed step gives none, so an unreadable file, malformed JSON and a missing or blank secret
// all look alike and let the caller go on to the personal store.
std::optional<std::string> secret_from_workspace_config(const Path& workspace_root, std::string_view brand) {
  auto content = fileio::read_text(storage_namespace::resolve_workspace_config_path(workspace_root, brand));
  if (!content) return std::nullopt;
  auto config = json_text::parse(*content);
  if (!config || !config->is_object()) return std::nullopt;
  auto team = config->find("team");
  if (team == config->end() || !team->is_object()) return std::nullopt;
  auto secret = team->find("envSecret");
  if (secret == team->end() || !secret->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(secret->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The team id matters only for the fallback: a secret in the workspace configuration is returned
// even without one.
std::optional<std::string> resolve_team_env_secret(const Path& workspace_root,
                                                   std::optional<std::string_view> team_id,
                                                   std::optional<std::string_view> brand) {
  const std::string brand_name = brand_or_env(brand);
  if (auto secret = secret_from_workspace_config(workspace_root, brand_name)) return secret;
  if (!team_id || text::is_blank(*team_id)) return std::nullopt;
  const EnvMap personal = personal_secrets::load_personal_env_for_brand(brand_name);
  auto stored = personal.find(text::concat({"_team_secret.", *team_id}));
  // A blank stored secret counts as absent, as a blank one in the configuration does.
  if (stored == personal.end() || text::is_blank(stored->second)) return std::nullopt;
  return stored->second;
}

// The order is the default folder, the configured one, then the legacy one. The paths are only
// built here; whether they exist is not checked.
std::vector<Path> team_secrets_dir_candidates_workspace(const Path& workspace_root,
                                                        std::string_view shared_dir_name) {
  std::vector<Path> candidates;
  auto add = [&](std::string_view dir) {
    Path candidate = workspace_root / std::string(dir) / "_secrets";
    // Comparing the path text keeps a folder from being listed twice: a configured name of
    // "palvenor" gives two candidates, not three.
    const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                  [&](const Path& known) { return known.native() == candidate.native(); });
    if (!seen) candidates.push_back(candidate);
  };
  add(kDefaultSharedDir);
  // The shared folder's name comes from a workspace file; a name that is not
  // one component would point outside the workspace and is left out.
  if (shared_dir_name != kDefaultSharedDir && storage_namespace::is_single_path_component(shared_dir_name)) {
    add(shared_dir_name);
  }
  add(kLegacySharedDir);
  return candidates;
}

}  // namespace quorval::runtime_env::env_catalog
