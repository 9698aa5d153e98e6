#pragma once

#include <optional>
#include <string>

#include "core/layout.hpp"

namespace keshd::workspace::team_mcp {

// The team this device has joined: daemon.toml's active team (legacy name
// "team_id") trimmed; none when unset, blank, or daemon.toml does not load.
std::optional<std::string> onboarded_team_id(const Layout& layout);

}  // namespace keshd::workspace::team_mcp
