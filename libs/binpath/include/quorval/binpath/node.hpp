#pragma once

// Every Node.js executable installed on the machine: PATH, the extra tool
// folders and the common version managers (n, Volta, nvm, fnm, asdf).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorval::binpath {

// (major, minor, patch) read from a version folder name such as "v20.11.1".
using VersionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// Version key of a folder name; parts that are not numbers count as 0.
VersionKey version_key(std::string_view text);

// The sub-directories of `root`, newest version first, each joined with
// `suffix` ("installation/bin" adds two components). Empty when `root` cannot
// be listed.
std::vector<std::filesystem::path> versioned_bins(const std::filesystem::path& root, std::string_view suffix);

// The binary folders of the Node.js version managers; none without a home.
std::vector<std::filesystem::path> node_manager_dirs();

// Node.js executables in search order (PATH, extra folders, managers), one per
// real file.
std::vector<std::filesystem::path> node_candidates();

}  // namespace quorval::binpath
