/*
 * Wraps the descriptor-relative system calls so that failures come back as error codes and opened
 * descriptors are owned by UniqueFd. Writing goes through create_temp and finish_temp, so a name
 * changes from old to new content in one rename. Removal combines kind_at, open_dir_at and
 * list_dir, descending one open folder at a time. The int descriptors passed in stay owned by the
 * caller.
 */
#include "workspace/managed_skill_writer/dir_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "quorval/fileio/io.hpp"

namespace keshd::workspace::managed_skill_writer::dir_ops {
namespace {

namespace fileio = quorval::fileio;

std::error_code last_error() {
  return {errno, std::system_category()};
}

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISLNK(mode)) return Kind::Symlink;
  return Kind::Other;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A temporary name beside `name` that no entry has yet.
std::expected<std::pair<UniqueFd, std::string>, std::error_code> create_temp(int dir, const std::string& name,
                                                                             mode_t mode) {
  // O_EXCL makes creation fail on a name already taken, by another thread or a leftover file, and
  // the next number is tried: for "a.md" in process 812, ".a.md.quorval-tmp-812-0", then "-1".
  // After 100 taken names the call gives up with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp =
        "." + name + ".quorval-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    const int fd = fileio::retry_eintr([&] {
      return ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(temp)};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Fills, syncs and closes a temporary file, then renames it over `name`.
std::expected<void, std::error_code> finish_temp(int dir, UniqueFd fd, const std::string& temp,
                                                 const std::string& name, std::string_view bytes) {
  // The order matters: content is synced before the rename so that the final name does not point
  // at data still unwritten after a crash, and the file is closed first so that a close error
  // still stops the replacement. Each step runs only if the one before it succeeded.
  auto done = fileio::write_all(fd.get(), bytes);
  if (done) done = fileio::sync_fd(fd.get());
  if (done) done = fileio::close_fd(std::move(fd));
  if (done && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) done = std::unexpected(last_error());
  // After any failure the temporary file is removed and `name` still has its old content.
  if (!done) ::unlinkat(dir, temp.c_str(), 0);
  return done;
}

}  // namespace

std::expected<Kind, std::error_code> kind_at(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means Missing; other failures, such as a denied search permission, are returned
    // so that callers do not take them for absence.
    if (errno == ENOENT) return Kind::Missing;
    return std::unexpected(last_error());
  }
  return kind_of(status.st_mode);
}

std::expected<UniqueFd, std::error_code> open_dir_at(int dir, const std::string& name) {
  const int fd = fileio::retry_eintr(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_dir_path(const std::string& path) {
  const int fd =
      fileio::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_file_at(int dir, const std::string& name) {
  const int fd = fileio::retry_eintr(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<void, std::error_code> make_dir_at(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0777) == 0) return {};
  if (errno != EEXIST) return std::unexpected(last_error());
  // EEXIST is also given for a file or a link of that name, so the kind is checked; even a link to
  // a folder is refused.
  auto kind = kind_at(dir, name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Directory) return std::unexpected(std::make_error_code(std::errc::file_exists));
  return {};
}

std::expected<void, std::error_code> write_file_at(int dir, const std::string& name, std::string_view bytes) {
  struct stat existing {};
  // Only a regular file passes on its mode. For a missing name or a link the new file gets 0666
  // less the umask, and the rename replaces the link itself, not its target.
  const bool keep_mode =
      ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  auto temp = create_temp(dir, name, 0666);
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, temp_name] = *temp;
  // fchmod ignores the umask: with umask 022 the temporary file starts as 0644, and an existing
  // 0755 is restored here. The mask 0777 leaves out the set-id and sticky bits.
  if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 0777) != 0) {
    const std::error_code error = last_error();
    ::unlinkat(dir, temp_name.c_str(), 0);
    return std::unexpected(error);
  }
  return finish_temp(dir, std::move(fd), temp_name, name, bytes);
}

std::expected<void, std::error_code> copy_file_at(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to) {
  auto source = open_file_at(from_dir, from);
  if (!source) return std::unexpected(source.error());
  struct stat status {};
  // The kind is read from the open descriptor, so swapping the name afterwards cannot change which
  // file was checked.
  if (::fstat(source->get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = fileio::retry_eintr([&] {
    // O_EXCL refuses an existing target, and that file is left alone because `failed`, which
    // unlinks, is used only after this creation. Mode 0600 keeps the copy private to its owner
    // until the content is complete.
    return ::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd target(fd);
  auto failed = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(to_dir, to.c_str(), 0);
    return std::unexpected(error);
  };
  std::array<char, 256 * 1024> buffer;
  while (true) {
    auto got = fileio::read_some(source->get(), buffer);
    if (!got) return failed(got.error());
    if (*got == 0) break;
    if (auto wrote = fileio::write_all(target.get(), std::string_view(buffer.data(), *got)); !wrote) {
      return failed(wrote.error());
    }
  }
  if (::fchmod(target.get(), status.st_mode & 0777) != 0) return failed(last_error());
  if (auto synced = fileio::sync_fd(target.get()); !synced) return failed(synced.error());
  if (auto closed = fileio::close_fd(std::move(target)); !closed) return failed(closed.error());
  return {};
}

std::expected<void, std::error_code> remove_tree_at(int dir, const std::string& name) {
  auto kind = kind_at(dir, name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Missing) return {};
  if (*kind == Kind::Directory) {
    // If the folder has been swapped for a link since kind_at, O_NOFOLLOW makes this open fail
    // instead of leading elsewhere.
    auto sub = open_dir_at(dir, name);
    if (!sub) return std::unexpected(sub.error());
    auto entries = list_dir(sub->get());
    if (!entries) return std::unexpected(entries.error());
    // The first failure ends the removal, leaving entries already deleted gone and the rest in
    // place. Each level of nesting keeps one descriptor open.
    for (const Entry& entry : *entries) {
      if (auto removed = remove_tree_at(sub->get(), entry.name); !removed) return removed;
    }
    // AT_REMOVEDIR needs an empty folder, so this comes after the entries; ENOENT means something
    // else removed it first, which is the wanted result.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(last_error());
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::expected<std::vector<Entry>, std::error_code> list_dir(int dir) {
  // closedir also closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's `dir` stays open. The two share one read position, hence the rewind below: without it
  // a second listing would start where the first ended.
  auto copy = duplicate(dir);
  if (!copy) return std::unexpected(copy.error());
  std::unique_ptr<DIR, DirCloser> handle(::fdopendir(copy->get()));
  if (!handle) return std::unexpected(last_error());
  (void)copy->release();  // the DIR owns it now
  ::rewinddir(handle.get());
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and
    // kind_at may have changed it in the previous round.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto kind = kind_at(dir, name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Missing) continue;  // removed meanwhile
    entries.push_back(Entry{name, *kind});
  }
  return entries;
}

std::expected<void, std::error_code> rename_at(int dir, const std::string& from, const std::string& to,
                                               bool no_replace) {
  const unsigned flags = no_replace ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), flags) == 0) return {};
  // A file system may report a non-empty target folder as ENOTEMPTY; mapping it gives callers one
  // code for "already exists".
  if (no_replace && errno == ENOTEMPTY) return std::unexpected(std::make_error_code(std::errc::file_exists));
  return std::unexpected(last_error());
}

std::expected<std::string, std::error_code> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4096> buffer;
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(last_error());
  // readlink cuts a long path without an error, so a full buffer is treated as cut; the longest
  // path accepted is 4095 bytes.
  if (static_cast<std::size_t>(length) == buffer.size()) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::expected<UniqueFd, std::error_code> duplicate(int fd) {
  // Sets close-on-exec in the same step, leaving no moment in which a child process could inherit
  // the copy.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

std::expected<std::string, std::error_code> read_regular(int fd, std::size_t max_bytes) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
  // Folders are tested first so that they get EISDIR; other non-regular kinds get EINVAL.
  if (S_ISDIR(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return fileio::read_all(fd, max_bytes);
}

}  // namespace keshd::workspace::managed_skill_writer::dir_ops
