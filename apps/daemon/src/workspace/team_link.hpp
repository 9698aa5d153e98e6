#pragma once

// Which workspaces get the team's shared links. Only the recognition of app
// workspaces is here so far: a workspace at or below the apps directory of
// the active team, or of any team in the home's teams/ folder, is an app
// workspace and gets no team links.

#include <filesystem>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::workspace::team_link {

bool is_app_workspace(const Layout& layout, std::string_view workspace);

// Whether the trimmed path lies at or below the root, compared component by
// component (/a/bc is not below /a/b): both resolved to canonical paths when
// both resolve, else as written. An empty path is below nothing.
bool path_is_under(std::string_view path, const std::filesystem::path& root);

}  // namespace keshd::workspace::team_link
