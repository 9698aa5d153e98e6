#pragma once

// Reading, listing, changing and removing single settings by dotted key, as
// the `config` command and the configuration endpoints do. Keys under
// `channels` and `team_share` live in the team.toml of the active team of
// the layout's home (whatever daemon.toml path is passed); every other key
// lives in the daemon.toml at `path`. Each call reads the files afresh and
// rewrites a changed file whole; nothing is cached. A change holds the lock
// of its file (edit_lock; team.toml's covers the secret map) from read to
// rename, so concurrent changes, from any process, are never lost.
// Values of secret keys are returned like any other: callers that show
// values mask them (is_secret_key).

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/edit/edit_error.hpp"
#include "config/edit/keys.hpp"
#include "config/edit/value_tree.hpp"
#include "core/layout.hpp"

namespace keshd::config::edit {

// Every non-table value of daemon.toml, then of the team file, sorted by key
// bytes (daemon.toml first for a key in both). A team file that cannot be
// read adds nothing; a daemon.toml that cannot be read or parsed fails.
// Channel secrets, kept in the team secret map, are not listed.
std::expected<std::vector<ConfigPair>, EditError> flatten_config(const Layout& layout,
                                                                 const std::filesystem::path& path);

// A copy of the value at the key, a whole table included; "missing key:
// {key}" when there is none (channel secrets are never found).
std::expected<TomlValue, EditError> get_config_toml_value(const Layout& layout,
                                                          const std::filesystem::path& path,
                                                          std::string_view key);

// Sets the key to the value that `text` stands for (parse_value_text).
std::expected<void, EditError> set_config_value(const Layout& layout, const std::filesystem::path& path,
                                                std::string_view key, std::string_view text);

// Sets the key to `value`. A daemon.toml that would no longer read as a
// DaemonConfig is left unchanged ("validate {path}: ..."); team.toml saves
// move channel secrets into the team secret map.
std::expected<void, EditError> set_config_toml_value(const Layout& layout, const std::filesystem::path& path,
                                                     std::string_view key, TomlValue value);

// Removes the key. A secret team key that is not in team.toml is removed
// from the team secret map instead, leaving team.toml as it is.
std::expected<void, EditError> unset_config_value(const Layout& layout, const std::filesystem::path& path,
                                                  std::string_view key);

}  // namespace keshd::config::edit
