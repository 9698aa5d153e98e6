#pragma once

// How workspace code compares paths: component by component, so repeated
// separators, a trailing separator and inner "." components do not count,
// and "/a/bc" does not start with "/a/b". Nothing here touches the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keshd::workspace::path_rules {

// The components of a path: "/" first for an absolute path, then every name
// except empty ones and "." (a leading "." of a relative path is kept).
std::vector<std::string> components(const std::filesystem::path& path);

bool equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `base`'s components are a prefix of `path`'s (a path starts with itself).
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// The number of components, the root included: "/a/b" has depth 3.
std::size_t depth(const std::filesystem::path& path);

// The last component, when it is a name ("/a/b/" gives "b"; "/" and "/a/.."
// give none).
std::optional<std::string> file_name(const std::filesystem::path& path);

}  // namespace keshd::workspace::path_rules
