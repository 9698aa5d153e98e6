#pragma once

// The team's shared environment variables for one workspace. The team keeps
// them as sealed files ("<key>.enc.json", one EncryptedEnvelope each) in
// several "_secrets" folders; this opens every such file with the team
// secret and merges them, a later folder winning:
//
//   1. <workspace>/quorval-team/_secrets when that is a directory, else the
//      team's global team directory's _secrets            (team id given)
//   2. the global team directory's _secrets                  (team id given)
//   3. <workspace>/quorval-team/_secrets
//   4. <workspace>/<shared dir name>/_secrets    (a custom shared dir name)
//   5. <workspace>/palvenor/_secrets                         (legacy folder)
//   6. <team state>/cloud/_secrets, the cloud's cache        (team id given)
//
// Upper-case aliases are added for lower-case names; "qv_api_key" and
// "qv_gateway_token" are never team variables (the daemon sets them). Files
// that cannot be read, parsed or opened are named as unresolved. Nothing here
// fails or writes: problems are logged, never with a value or the secret.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "quorval/runtime_env/env_map.hpp"

namespace keshd::workspace::team_shared_env {

using quorval::runtime_env::EnvMap;

struct TeamEnvLoadDiagnostics {
  EnvMap env;
  // Variable name to the sealed file it came from; aliases have none.
  std::map<std::string, std::string, std::less<>> sources;
  // File keys that could not be read, parsed or opened and that no folder
  // supplied; sorted, without repeats.
  std::vector<std::string> unresolved_keys;
  // Names a folder supplied while an earlier folder had; sorted, without repeats.
  std::vector<std::string> overridden_keys;

  bool operator==(const TeamEnvLoadDiagnostics&) const = default;
};

// Adds NAME for every name whose ASCII upper-case form differs from it and
// is not already a key.
EnvMap normalize_env_map(EnvMap env);

// The team secret is the team's sealed store's (team id given), else the
// workspace configuration's or the member's stored one. Without a secret
// the result is empty, with a warning when a team id was given.
TeamEnvLoadDiagnostics load_team_env_for_workspace_detailed(const Layout& layout,
                                                            const std::filesystem::path& workspace,
                                                            const std::optional<std::string>& team_id);

}  // namespace keshd::workspace::team_shared_env
