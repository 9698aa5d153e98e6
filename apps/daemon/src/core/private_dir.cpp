#include "core/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace keshd::private_dir {

std::error_code create(const std::filesystem::path& dir) {
  // The missing folders, deepest first; created from the top down.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return {errno, std::system_category()};
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder at the same moment.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  return {};
}

}  // namespace keshd::private_dir
