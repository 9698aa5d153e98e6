/*
 * Lists, copies and removes entries below open folder descriptors. list pairs names with their
 * kinds, and remove_tree uses it to empty a folder depth first before removing the folder itself.
 * copy_file creates its target exclusively, fills it through copy_content and unlinks it again
 * when a later step fails. The first error ends the work, so a failed remove_tree can leave a tree
 * partly removed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "open_at.hpp"
#include "quorval/fileio/at.hpp"
#include "quorval/fileio/io.hpp"
#include "seam.hpp"

namespace quorval::fileio::at {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::expected<void, std::error_code> copy_content(int from, int to, mode_t mode) {
  std::array<char, 256 * 1024> buffer;
  while (true) {
    auto got = read_some(from, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto wrote = write_all(to, std::string_view(buffer.data(), *got)); !wrote) return wrote;
  }
  // The final bits come after the content, and fchmod sets them regardless of the umask. The sync
  // is last so that it covers both data and mode.
  if (retry_eintr([&] { return seam::fchmod(to, mode); }) != 0) return std::unexpected(last_error());
  return sync_fd(to);
}

}  // namespace

std::expected<std::vector<Entry>, std::error_code> list(int dir) {
  // A descriptor of its own for the listing: fdopendir takes it over.
  auto copy = duplicate(dir);
  if (!copy) return std::unexpected(copy.error());
  // When fdopendir fails, `copy` still owns the descriptor and closes it. On success the DIR owns
  // it, so the release must follow the check: without it the descriptor would be closed twice.
  std::unique_ptr<DIR, DirCloser> handle(::fdopendir(copy->get()));
  if (!handle) return std::unexpected(last_error());
  (void)copy->release();
  // The duplicate shares its position with `dir`: start from the top.
  ::rewinddir(handle.get());
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto kind = kind_of(dir, name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Missing) continue;  // removed meanwhile
    entries.push_back(Entry{name, *kind});
  }
  return entries;
}

std::expected<void, std::error_code> copy_file(int from_dir, const std::string& from, int to_dir,
                                               const std::string& to) {
  auto source = open_file(from_dir, from);
  if (!source) return std::unexpected(source.error());
  struct stat status {};
  if (::fstat(source->get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_EXCL refuses a name that exists, so the unlinkat below is reached only after this call has
  // created the file.
  auto target = open_at(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!target) return std::unexpected(target.error());
  // Only the permission bits are carried over: a source with 04755 gives a copy with 0755.
  auto copied = copy_content(source->get(), target->get(), status.st_mode & 0777);
  if (copied) copied = close_fd(std::move(*target));
  if (!copied) ::unlinkat(to_dir, to.c_str(), 0);
  return copied;
}

std::expected<void, std::error_code> remove_tree(int dir, const std::string& name) {
  auto kind = kind_of(dir, name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Missing) return {};
  if (*kind != Kind::Directory) {
    // A symbolic link is removed itself and its target stays. ENOENT means the entry went away
    // meanwhile, which is the wanted result.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  auto sub = open_dir(dir, name);
  if (!sub) return std::unexpected(sub.error());
  // The names are collected before anything is removed, so deletions cannot disturb the listing.
  // `sub` stays open during the recursion, which costs one descriptor per level of depth.
  auto entries = list(sub->get());
  if (!entries) return std::unexpected(entries.error());
  for (const Entry& entry : *entries) {
    if (auto removed = remove_tree(sub->get(), entry.name); !removed) return removed;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(last_error());
  return {};
}

}  // namespace quorval::fileio::at
