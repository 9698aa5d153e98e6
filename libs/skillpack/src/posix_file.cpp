/*
 * Lists folders and reads file metadata through POSIX calls, turning a failed call into an IoError
 * built from errno. for_each_entry takes an entry's type from readdir when the file system
 * supplies it, and otherwise asks fstatat and entry_type. Errno has to be read straight after the
 * failing call, before another call can overwrite it.
 */
#include "posix_file.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <memory>

namespace quorval::skillpack {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// An empty result means the file system did not say, which for_each_entry must resolve; Other
// means a known type such as a socket or a device.
std::optional<EntryType> type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Directory;
    case DT_REG:
      return EntryType::Regular;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryType::Other;
  }
}

}  // namespace

EntryType entry_type(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::expected<void, IoError> for_each_entry(
    const std::filesystem::path& dir,
    const std::function<std::expected<void, IoError>(const DirEntry&)>& visit) {
  const std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(IoError::last_errno());
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because `visit` may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_errno());
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<EntryType> type = type_from_dirent(entry->d_type);
    if (!type) {
      struct stat st {};
      // Without AT_SYMLINK_NOFOLLOW a link would get its target's type here but Symlink when
      // d_type is filled in.
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError::last_errno());
      }
      type = entry_type(st.st_mode);
    }
    if (auto visited = visit(DirEntry{std::string(name), *type}); !visited) return visited;
  }
}

std::expected<struct stat, IoError> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_errno());
  return st;
}

std::expected<struct stat, IoError> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_errno());
  return st;
}

IoError io_error_of(const fileio::ReadError& error) {
  return IoError{error.code, error.message()};
}

}  // namespace quorval::skillpack
