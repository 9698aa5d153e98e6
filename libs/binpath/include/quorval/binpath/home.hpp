#pragma once

#include <filesystem>
#include <optional>

namespace quorval::binpath {

// The current user's home directory: HOME when it is set and not empty, else
// the password database's entry for the user; none when neither knows one.
std::optional<std::filesystem::path> home_dir();

}  // namespace quorval::binpath
