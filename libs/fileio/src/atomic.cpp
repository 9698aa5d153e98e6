#include "quorval/fileio/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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

mode_t final_mode(const fs::path& target, const AtomicOptions& options) {
  if (options.keep_existing_mode) {
    struct stat info {};
    // No readable metadata (absent, a dangling link): the write creates a new file.
    if (::stat(target.c_str(), &info) == 0) return info.st_mode & 07777;
  }
  return options.mode & 07777;
}

struct TempFile {
  fs::path path;
  UniqueFd fd;
};

std::expected<UniqueFd, std::error_code> create_exclusive(const fs::path& path) {
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

std::expected<TempFile, std::error_code> create_temp(const fs::path& target, const AtomicOptions& options) {
  if (!options.temp_path.empty()) {
    auto fd = create_exclusive(options.temp_path);
    if (!fd) return std::unexpected(fd.error());
    return TempFile{options.temp_path, std::move(*fd)};
  }
  for (int attempt = 1;; ++attempt) {
    fs::path path = temp_name::random_beside(target);
    auto fd = create_exclusive(path);
    if (fd) return TempFile{std::move(path), std::move(*fd)};
    if (fd.error().value() != EEXIST || attempt == kRandomNameTries) return std::unexpected(fd.error());
  }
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

void sync_folder(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
  if (fd) (void)sync_fd(fd->get());
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes,
                                                  const AtomicOptions& options) {
  const mode_t mode = final_mode(target, options);
  auto temp = create_temp(target, options);
  if (!temp) return std::unexpected(temp.error());

  auto result = fill(std::move(temp->fd), bytes, mode);
  if (result && retry_eintr([&] { return seam::rename(temp->path.c_str(), target.c_str()); }) != 0) {
    result = std::unexpected(last_error());
  }
  if (!result) {
    ::unlink(temp->path.c_str());
    return result;
  }
  sync_folder(target);
  return {};
}

}  // namespace quorval::fileio
