#include "workspace/roles_skills/confined_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/io.hpp"
#include "workspace/roles_skills/path_guard.hpp"

namespace keshd::workspace::roles_skills::confined {
namespace {

namespace fs = std::filesystem;
using quorval::fileio::retry_eintr;
using quorval::fileio::UniqueFd;

std::error_code last_error() {
  return {errno, std::system_category()};
}

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<UniqueFd, std::error_code> open_step(int parent, const std::string& name, bool create) {
  int fd = retry_eintr([&] { return ::openat(parent, name.c_str(), kWalkFlags); });
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    fd = retry_eintr([&] { return ::openat(parent, name.c_str(), kWalkFlags); });
  }
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::expected<void, std::error_code> remove_tree(int parent, const std::string& name);

std::expected<void, std::error_code> remove_children(int dir_fd) {
  // fdopendir takes the descriptor; the listing is read whole before any
  // removal so that removing does not disturb it.
  DirHandle dir(::fdopendir(dir_fd));
  if (!dir) {
    std::error_code error = last_error();
    ::close(dir_fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(std::move(child));
    errno = 0;
  }
  if (errno != 0) return std::unexpected(last_error());
  const int fd = ::dirfd(dir.get());
  for (const std::string& child : names) {
    if (auto removed = remove_tree(fd, child); !removed) return removed;
  }
  return {};
}

std::expected<void, std::error_code> remove_tree(int parent, const std::string& name) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};  // gone meanwhile: nothing left to remove
    return std::unexpected(last_error());
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  const int fd = retry_eintr(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_error());
  if (auto emptied = remove_children(fd); !emptied) return emptied;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::optional<fs::path> canonical(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(normalize_lexical(path), error);
  if (error || !resolved.is_absolute()) return std::nullopt;
  // weakly_canonical keeps a trailing separator of a missing tail; compare
  // and walk component by component without it.
  return normalize_lexical(resolved);
}

bool within_any(const fs::path& canonical_path, const std::vector<fs::path>& canonical_roots) {
  for (const fs::path& root : canonical_roots) {
    if (is_within(root, canonical_path)) return true;
  }
  return false;
}

std::vector<fs::path> canonical_all(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    if (auto resolved = confined::canonical(root)) out.push_back(std::move(*resolved));
  }
  return out;
}

std::expected<UniqueFd, std::error_code> open_dir(const fs::path& canonical_dir, bool create) {
  if (!canonical_dir.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int root = retry_eintr([] { return ::open("/", kWalkFlags); });
  if (root < 0) return std::unexpected(last_error());
  UniqueFd current(root);
  for (const fs::path& part : canonical_dir.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto next = open_step(current.get(), name, create);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

std::expected<void, std::error_code> replace_file_in(int dir, std::string_view name, std::string_view bytes) {
  // The descriptor's own entry in /proc names exactly the folder it holds,
  // whatever has been renamed or linked since, so the temporary file and
  // the rename both happen in that folder.
  const fs::path target = fs::path("/proc/self/fd") / std::to_string(dir) / std::string(name);
  return quorval::fileio::replace_file(target, bytes, {.mode = 0644});
}

bool holds_marker(int dir, std::string_view name, std::string_view marker) {
  const std::string entry(name);
  struct stat status {};
  if (::fstatat(dir, entry.c_str(), &status, 0) != 0 || !S_ISDIR(status.st_mode)) return false;
  const std::string file = entry + "/" + std::string(marker);
  return ::fstatat(dir, file.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode);
}

std::expected<void, std::error_code> remove_entry(int dir, std::string_view name) {
  const std::string entry(name);
  struct stat status {};
  if (::fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return remove_tree(dir, entry);
}

}  // namespace keshd::workspace::roles_skills::confined
