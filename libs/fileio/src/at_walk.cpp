/*
 * Opens a folder through a chain of names, one component at a time, each relative to the folder
 * opened just before, and refuses symbolic links on the way. walk starts from a descriptor and
 * reports the index of the name that failed; walk_from_root starts at "/" and takes an absolute
 * path. Both rely on step, which can also create missing folders.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "open_at.hpp"
#include "quorval/fileio/at.hpp"

namespace quorval::fileio::at {
namespace {

int walk_flags(const WalkOptions& options) {
  return (options.path_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW;
}

bool is_link(int dir, const std::string& name) {
  struct stat status {};
  // A failed fstatat counts as "no link", so step then returns the error of the open unchanged.
  return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// One component. O_NOFOLLOW|O_DIRECTORY refuses a link with ENOTDIR or
// ELOOP depending on the kernel's order of checks; a link is reported as
// ELOOP so callers can tell it from a file in the way.
std::expected<UniqueFd, std::error_code> step(int dir, const std::string& name, const WalkOptions& options) {
  auto next = open_at(dir, name.c_str(), walk_flags(options));
  if (!next && next.error().value() == ENOENT && options.create) {
    // mkdirat never follows a link at the name; EEXIST: made meanwhile.
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // The same flags apply to the second open, so a file or link that took the name meanwhile is
    // still refused.
    next = open_at(dir, name.c_str(), walk_flags(options));
  }
  if (!next) {
    const int error = next.error().value();
    if ((error == ENOTDIR || error == ELOOP) && is_link(dir, name)) {
      return std::unexpected(std::error_code(ELOOP, std::system_category()));
    }
  }
  return next;
}

}  // namespace

std::expected<UniqueFd, WalkError> walk(int dir, std::span<const std::string> names,
                                        const WalkOptions& options) {
  // Working on a duplicate leaves the caller's `dir` open. With no names the result is this
  // duplicate, and index 0 is also what a failed duplicate reports.
  auto current = duplicate(dir);
  if (!current) return std::unexpected(WalkError{current.error(), 0});
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto next = step(current->get(), names[index], options);
    if (!next) return std::unexpected(WalkError{next.error(), index});
    current = std::move(next);
  }
  return std::move(*current);
}

std::expected<UniqueFd, std::error_code> walk_from_root(const std::filesystem::path& path,
                                                        const WalkOptions& options) {
  if (!path.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto current = open_at(AT_FDCWD, "/", walk_flags(options));
  if (!current) return current;
  for (const std::filesystem::path& part : path.relative_path()) {
    const std::string& name = part.native();
    // "/a/./b/" walks a, then b: the "." and the empty part after a trailing slash are skipped.
    // ".." is refused, since it would lead back up out of the folder just opened.
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto next = step(current->get(), name, options);
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

}  // namespace quorval::fileio::at
