#pragma once

// The daemon home tree: which team is active, and the start-up maintenance
// that keeps the tree in its current shape (fixed directories, the one-time
// removal of the v1 layout, adoption of the unclaimed team's state,
// credential scrub), plus the support owner file whose presence turns on
// support mode. The names of the fixed places are the Layout's
// (core/layout.hpp); everything here works below the home of the Layout it
// is given.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::config::home_tree {

using Path = std::filesystem::path;

inline constexpr std::string_view kUnclaimedTeam = "_unclaimed";

// The content of support.toml.
struct SupportFile {
  std::string owner_actor_id;

  static constexpr auto describe() {
    return quorval::records::record("SupportFile",
                                    quorval::records::field("owner_actor_id", &SupportFile::owner_actor_id));
  }
};

// The team id that daemon.toml names, or "_unclaimed".
std::string active_team(const Layout& layout);
Path active_state_dir(const Layout& layout);

// The team id as a directory name below teams/: trimmed, "_unclaimed" when
// blank, and refused (invalid_argument) when it is not one plain path
// component, so no operation that takes an id from outside can reach a
// directory beside or above teams/.
std::expected<std::string, std::error_code> team_directory_name(std::string_view team);

// Creates run/, logs/, cache/ and teams/ (and the home) owner-only (0700);
// folders already there keep their mode. Failures are logged.
void ensure(const Layout& layout);

// Makes the home, logs/, run/ and teams/ owner-only (0700) and every log
// file in logs/ owner-only (0600), whatever mode an older build or the umask
// gave them. Only what this user owns is changed; a link is never followed
// and what is not a folder (or a regular file in logs/) is left alone.
// cache/ keeps its mode. Failures are logged.
void tighten_private_dirs(const Layout& layout);

// Removes the files of the v1 layout once; the marker teams/.v1-purged keeps
// it from running again. Failures are logged or ignored.
void purge_v1_layout(const Layout& layout);

// Removes leftover cloud access-token files from every team's state and makes
// backend.toml owner-only. Failures are logged.
void scrub_team_state_credentials(const Layout& layout);

// Makes daemon.toml (at `daemon_toml`) and every team's team.toml
// owner-only (0600) when a group or other write bit is set, logging each
// change; a link, or what is not a regular file, is left alone. Failures are
// logged.
void tighten_config_files(const Layout& layout, const Path& daemon_toml);

// Moves what the daemon wrote before it was claimed into the claimed team's
// directory (the whole directory, or only its state when the team directory
// exists without state). Never merges.
std::expected<void, std::error_code> promote_unclaimed(const Layout& layout, std::string_view team);

// Writes support.toml of the team with the trimmed owner, or removes it when
// the owner is absent or blank.
std::expected<void, std::error_code> write_support_owner(const Layout& layout, std::string_view team,
                                                         std::optional<std::string_view> owner);

// Absent when the active team has no support.toml (support mode off). A file
// that cannot be read or parsed gives an empty owner: support mode stays on
// and matches no account.
std::optional<std::string> active_support_owner(const Layout& layout);

// The directory whose "kesh" folder the v1 purge removes: the per-user data
// directory ($XDG_DATA_HOME, else ~/.local/share). None when neither is known.
std::optional<Path> application_support_dir();

}  // namespace keshd::config::home_tree
