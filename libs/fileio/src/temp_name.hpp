#pragma once

#include <filesystem>
#include <string>

namespace quorval::fileio::temp_name {

// `length` letters and digits from the system's random source.
std::string random_suffix(std::size_t length);

// "<name>.tmp-<12 random letters or digits>" beside `target` ("file" stands
// in for a target without a file name).
std::filesystem::path random_beside(const std::filesystem::path& target);

}  // namespace quorval::fileio::temp_name
