#pragma once

// Where a team's backend.toml lives. The active team is the one daemon.toml
// names (the unclaimed team when it names none); pure path arithmetic apart
// from reading daemon.toml for the active team and testing for a file.

#include <filesystem>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::config::provider_config {

// The active team's state directory joined with "backend.toml". Never fails.
std::filesystem::path default_path(const Layout& layout);

// That team's backend.toml.
std::filesystem::path path_for_team(const Layout& layout, std::string_view team_id);

// True when something exists at `path`, or a legacy "supabase.toml" exists
// beside it (load_from_path then reports the missing backend.toml).
bool exists_at(const std::filesystem::path& path);

}  // namespace keshd::config::provider_config
