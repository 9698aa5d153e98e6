/*
 * Creates missing folders as owner-only and corrects the mode of an existing one, returning an
 * empty error_code on success.
 */
#include "core/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quorval/fileio/io.hpp"

namespace keshd::private_dir {

std::error_code create(const std::filesystem::path& dir) {
  // The missing folders, deepest first; created from the top down.
  std::vector<std::filesystem::path> missing;
  // With only /a present, /a/b/c collects /a/b/c and /a/b, then stops at /a.
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return {errno, std::system_category()};
    missing.push_back(at);
    // The root is its own parent, so the walk would not end without this.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder at the same moment.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  return {};
}

std::error_code tighten(const std::filesystem::path& dir) {
  auto opened = quorval::fileio::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    // O_DIRECTORY answers ENOTDIR for a final link as well.
    if (opened.error() == std::errc::not_a_directory) {
      // Tells a link apart from a plain file, since both arrive here as ENOTDIR.
      struct stat info {};
      if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    return opened.error();
  }
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return {errno, std::system_category()};
  // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset. Owner, mode and
  // change all use the one descriptor, so swapping the path meanwhile cannot redirect the fchmod.
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) == 0700) return {};
  if (::fchmod(opened->get(), 0700) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace keshd::private_dir
