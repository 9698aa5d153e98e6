#pragma once

// Finding outside programs beyond the PATH a desktop application or a
// background service inherits: user tool folders, package managers and a
// PATH value led by a chosen directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::binpath {

using Path = std::filesystem::path;

// Extra folders where user-installed tools live, in search order; the
// home-based ones only when the home directory is known.
std::vector<Path> search_dirs();

// The variable's value as a path when it is set and not empty (used as given),
// else the default.
Path dir_from_env(const char* variable, const Path& default_dir);

// File names to try for a program name (the name alone on this platform).
std::vector<std::string> exe_candidates(std::string_view program);

// The name a program is started under (unchanged on this platform).
std::string spawn_name(std::string_view program);

// A regular file (after following links) that carries at least one execute bit.
bool is_executable_file(const Path& path);

// The first candidate found in `first`, then in `second`; PATH is not searched.
std::optional<Path> find_with(std::string_view program, const std::vector<Path>& first,
                              const std::vector<Path>& second);

// `find_with` with `search_dirs` as the second list.
std::optional<Path> find(std::string_view program, const std::vector<Path>& dirs);

// The command to run: a configured command (other than the bare "claude") as
// given, else the path found, else the bare program name for the platform's own
// PATH search.
std::string resolve_binary_with(std::string_view program, const std::optional<std::string>& configured,
                                const std::vector<Path>& first, const std::vector<Path>& second);

// `resolve_binary_with` with `search_dirs` as the second list.
std::string resolve_binary(std::string_view program, const std::optional<std::string>& configured,
                           const std::vector<Path>& dirs);

// A PATH value: the leading directory, the inherited PATH entries (without the
// leading directory and without empty entries), then the extra folders not yet
// listed.
std::string augmented_path_led_by(const std::optional<Path>& leading);

// The first candidate found in the entries of `augmented_path_led_by`.
std::optional<Path> find_in_path(std::string_view program, const std::optional<Path>& leading);

// PATH split at ':' into its entries; an empty value gives one empty entry.
std::vector<Path> split_path_value(std::string_view value);

}  // namespace quorval::binpath
