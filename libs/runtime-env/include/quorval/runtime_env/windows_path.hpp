#pragma once

// Extended-length Windows path forms ("\\?\C:\work", "\\?\UNC\host\share")
// rewritten into forms that Node.js accepts; every other path is unchanged.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorval::runtime_env::windows_path {

std::string path_for_node_str(std::string_view text);
std::string path_for_node(const std::filesystem::path& path);

}  // namespace quorval::runtime_env::windows_path
