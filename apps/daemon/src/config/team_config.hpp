#pragma once

// team.toml: a team's chat channel settings, team share settings and
// optional local agent, in the team's state directory. Channel secrets never
// stay in the file: every write moves the value of each secret key under
// `channels` into the team secret map (the channelSecrets of the team's
// sealed secret store), keyed by its dotted path, and every typed read puts
// the values back, so the rest of the daemon sees complete channel records.
//
// Secret paths are dot-separated segments starting with "channels"; a
// segment is a table key, name[#N] (element N of the array `name`) or
// name[ID] (the element whose identity, its bot_id or else its app_id, is
// ID). A dot inside brackets belongs to the segment.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/channels_config.hpp"
#include "config/daemon_config.hpp"
#include "core/layout.hpp"
#include "quorval/fileio/lock.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::config::team_config {

using quorval::records::TomlValue;
using SecretMap = std::map<std::string, std::string>;

// The typed content of team.toml.
struct TeamFileConfig {
  std::optional<std::string> local_agent;
  TeamShareConfig team_share;
  ChannelsConfig channels;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = TeamFileConfig;
    return r::record("TeamFileConfig", r::field("local_agent", &R::local_agent).or_default().skip_if_none(),
                     r::field("team_share", &R::team_share).or_default(),
                     r::field("channels", &R::channels).or_default());
  }
  bool operator==(const TeamFileConfig&) const = default;
};

// Every failure carries one message, the cause appended after ": ".
struct TeamConfigError {
  std::string message;
  bool operator==(const TeamConfigError&) const = default;
};

std::filesystem::path path_for(const Layout& layout, std::string_view team);
std::filesystem::path active_path(const Layout& layout);

// The lock of every read-modify-write of the team's team.toml and secret map
// (edit_lock), taken after creating the team's state folder (0700).
std::expected<quorval::fileio::FileLock, TeamConfigError> lock(const Layout& layout, std::string_view team);

// "channels", "team_share" and the keys below them live in team.toml.
bool is_team_key(std::string_view key);

// The file as an untyped value; an empty table when it does not exist.
std::expected<TomlValue, TeamConfigError> load_value(const Layout& layout, std::string_view team);
// The typed file with the stored secrets put back.
std::expected<TeamFileConfig, TeamConfigError> load_typed(const Layout& layout, std::string_view team);
// Strips the secrets into the secret map, validates and writes the file
// (owner-only). Nothing is written when validation fails.
std::expected<void, TeamConfigError> save_value(const Layout& layout, std::string_view team, TomlValue value);

// Writes the configuration's channels and team share to the active team's file.
std::expected<void, TeamConfigError> persist_from(const Layout& layout, const DaemonConfig& config);
// Fills the configuration's channels and team share from the active team's file.
std::expected<void, TeamConfigError> hydrate(const Layout& layout, DaemonConfig& config);

std::expected<SecretMap, TeamConfigError> load_secret_map(const Layout& layout, std::string_view team);
// Replaces the stored map; writes nothing when it is unchanged.
std::expected<void, TeamConfigError> store_secret_map(const Layout& layout, std::string_view team,
                                                      const SecretMap& map);
// The paths of the stored secrets, in order; never their values.
std::expected<std::vector<std::string>, TeamConfigError> stored_secret_keys(const Layout& layout,
                                                                            std::string_view team);
std::expected<void, TeamConfigError> forget_secret(const Layout& layout, std::string_view team,
                                                   std::string_view path);

// ---- secret paths ----------------------------------------------------------

// Splits at dots outside brackets; a trailing empty segment is dropped.
std::vector<std::string> split_path(std::string_view path);

// Moves the secret values below `node` into `map`, `prefix` naming `node`.
void strip_secrets(const std::string& prefix, TomlValue& node, SecretMap& map);

}  // namespace keshd::config::team_config
