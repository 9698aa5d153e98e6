#include "quorval/fileio/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "open_at.hpp"
#include "quorval/fileio/io.hpp"
#include "seam.hpp"
#include "temp_name.hpp"

namespace quorval::fileio {
namespace {

namespace fs = std::filesystem;

// Random names collide only by a planted file or a bug; a few tries suffice.
constexpr int kRandomNameTries = 8;

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Where a replacement happens: every name is taken relative to `dir`, an
// open folder or AT_FDCWD, so one sequence of steps serves a plain path and
// a name inside a folder held open.
struct Site {
  int dir;
  fs::path target;
};

// The bits of the file at the target, when they are to be kept and there is
// one (a final link followed to learn them).
std::optional<mode_t> existing_mode(const Site& site, const AtomicOptions& options) {
  if (!options.keep_existing_mode) return std::nullopt;
  struct stat info {};
  // No readable metadata (absent, a dangling link): the write creates a new file.
  if (::fstatat(site.dir, site.target.c_str(), &info, 0) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

struct TempFile {
  fs::path path;
  UniqueFd fd;
};

std::expected<UniqueFd, std::error_code> create_exclusive(const Site& site, const fs::path& path,
                                                          mode_t mode) {
  const int fd = retry_eintr([&] {
    return seam::openat(site.dir, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<TempFile, std::error_code> create_temp(const Site& site, const AtomicOptions& options,
                                                     mode_t mode) {
  if (!options.temp_path.empty()) {
    auto fd = create_exclusive(site, options.temp_path, mode);
    if (!fd) return std::unexpected(fd.error());
    return TempFile{options.temp_path, std::move(*fd)};
  }
  for (int attempt = 1;; ++attempt) {
    fs::path path = temp_name::random_beside(site.target);
    auto fd = create_exclusive(site, path, mode);
    if (fd) return TempFile{std::move(path), std::move(*fd)};
    if (fd.error().value() != EEXIST || attempt == kRandomNameTries) return std::unexpected(fd.error());
  }
}

// The bits the new file ends with. A file that replaces nothing and whose
// mode the umask sets has them already: open gave them.
std::expected<mode_t, std::error_code> final_mode(int temp_fd, std::optional<mode_t> existing,
                                                  const AtomicOptions& options) {
  if (existing) return *existing;
  if (!options.umask_applies) return options.mode & 07777;
  struct stat info {};
  if (::fstat(temp_fd, &info) != 0) return std::unexpected(last_error());
  return info.st_mode & 07777;
}

// Everything but the rename: mode, content, flush to disk, close.
std::expected<void, std::error_code> fill(UniqueFd fd, std::string_view bytes, mode_t mode) {
  // fchmod sets the bits exactly, whatever the umask took from open's mode.
  if (retry_eintr([&] { return seam::fchmod(fd.get(), mode); }) != 0) return std::unexpected(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The data must be on disk before the rename publishes it, or a crash could
  // leave an empty or partial file under the target's name.
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  return close_fd(std::move(fd));
}

void sync_folder(const Site& site) {
  const fs::path folder = site.target.has_parent_path() ? site.target.parent_path() : fs::path(".");
  auto fd = open_at(site.dir, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd) (void)sync_fd(fd->get());
}

std::expected<void, std::error_code> replace(const Site& site, std::string_view bytes,
                                             const AtomicOptions& options) {
  const std::optional<mode_t> existing = existing_mode(site, options);
  // Created owner-only unless the umask is to set the bits; fchmod gives
  // the final ones before any content is written.
  const mode_t create_mode = !existing && options.umask_applies ? options.mode & 07777 : 0600;
  auto temp = create_temp(site, options, create_mode);
  if (!temp) return std::unexpected(temp.error());

  const auto mode = final_mode(temp->fd.get(), existing, options);
  auto result = mode ? fill(std::move(temp->fd), bytes, *mode)
                     : std::expected<void, std::error_code>(std::unexpected(mode.error()));
  if (result && retry_eintr([&] {
                  return seam::renameat(site.dir, temp->path.c_str(), site.dir, site.target.c_str(), 0);
                }) != 0) {
    result = std::unexpected(last_error());
  }
  if (!result) {
    ::unlinkat(site.dir, temp->path.c_str(), 0);
    return result;
  }
  sync_folder(site);
  return {};
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes,
                                                  const AtomicOptions& options) {
  return replace(Site{AT_FDCWD, target}, bytes, options);
}

std::expected<void, std::error_code> replace_file_at(int dir, const std::string& name, std::string_view bytes,
                                                     const AtomicOptions& options) {
  if (!options.temp_path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return replace(Site{dir, name}, bytes, options);
}

}  // namespace quorval::fileio
