#pragma once

// The user's home folder ($HOME), where the personal skills folder
// ".agents/skills" lies. Read at each call, so tests and the `manage` menu
// see the environment they run in.

#include <filesystem>
#include <optional>

namespace keshd::workspace {

// $HOME trimmed; when unset or blank, the account database's home of the
// current user; none when neither is known.
std::optional<std::filesystem::path> user_home();

}  // namespace keshd::workspace
