#pragma once

// Where a workspace's team secret and the team's sealed variables are found.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::runtime_env::env_catalog {

using Path = std::filesystem::path;

// The team secret that applies to a workspace: "team"."envSecret" of its
// configuration file, else the member's stored "_team_secret.<team id>".
// None when neither gives one.
std::optional<std::string> resolve_team_env_secret(const Path& workspace_root,
                                                   std::optional<std::string_view> team_id,
                                                   std::optional<std::string_view> brand);

// Directories that may hold the team's sealed records, in order, without
// duplicates: quorval-team/_secrets, <shared dir>/_secrets, palvenor/_secrets.
std::vector<Path> team_secrets_dir_candidates_workspace(const Path& workspace_root,
                                                        std::string_view shared_dir_name);

}  // namespace quorval::runtime_env::env_catalog
