#pragma once

// The same answer, in every program, to three questions about a daemon home:
// which team is active, where a team's directories lie, and where the
// daemon's control socket is.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorval::runtime_env::keshd_layout {

using Path = std::filesystem::path;

// The team id that stands for "no team claimed yet".
inline constexpr std::string_view kUnclaimedTeam = "_unclaimed";

// The active team named in <home>/daemon.toml ("active_team", or "team_id"),
// "_unclaimed" when the file is absent, unreadable or names none. Answers are
// cached per file and modification time.
std::string active_team(const Path& keshd_home);

// <home>/teams/<trimmed id>; an empty or unusable id means "_unclaimed".
Path team_dir(const Path& keshd_home, std::string_view team_id);
Path team_state_dir(const Path& keshd_home, std::string_view team_id);
Path team_workspace_dir(const Path& keshd_home, std::string_view team_id);

// <home>/run/keshd.sock
Path control_endpoint(const Path& keshd_home);

}  // namespace quorval::runtime_env::keshd_layout
