/*
 * Carries out the FileOps interface on the real file system, using std::filesystem, POSIX calls
 * and the fileio helpers. A failed step comes back as an IoError, so a caller can stop there.
 * real_file_ops hands out one shared object, which holds no state of its own.
 */
#include "quorval/skillpack/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "posix_file.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

namespace quorval::skillpack {
namespace {

namespace fs = std::filesystem;

std::expected<void, IoError> from_ec(const std::error_code& ec) {
  if (ec) return std::unexpected(IoError::from_code(ec));
  return {};
}

// Copies until a read returns zero bytes. A read may fill only part of the buffer, so just the
// bytes it reported are written: a 300 KiB file needs at least two reads with data and a final
// empty one.
std::expected<void, IoError> copy_content(int in, int out) {
  std::array<char, 256 * 1024> buffer;
  while (true) {
    auto got = fileio::read_some(in, buffer);
    if (!got) return std::unexpected(IoError::from_code(got.error()));
    if (*got == 0) return {};
    if (auto put = fileio::write_all(out, std::string_view(buffer.data(), *got)); !put) {
      return std::unexpected(IoError::from_code(put.error()));
    }
  }
}

class RealFileOps final : public FileOps {
 public:
  std::expected<void, IoError> create_directories(const fs::path& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return from_ec(ec);
  }

  std::expected<std::vector<std::string>, IoError> list_directory(const fs::path& dir) override {
    std::vector<std::string> names;
    auto listed = for_each_entry(dir, [&](const DirEntry& entry) -> std::expected<void, IoError> {
      names.emplace_back(entry.name);
      return {};
    });
    if (!listed) return std::unexpected(listed.error());
    return names;
  }

  // The source is opened and checked first, so a refused source leaves the destination untouched.
  std::expected<void, IoError> copy_file(const fs::path& from, const fs::path& to) override {
    // The source was indexed as a regular file; a link put in its place since
    // is not followed.
    auto in = fileio::open_regular(from, {.follow_symlink = false});
    if (!in) {
      const fileio::ReadErrorKind kind = in.error().kind;
      // Anything but a regular file (a folder or a link included) is not copied.
      if (kind == fileio::ReadErrorKind::IsDirectory || kind == fileio::ReadErrorKind::NotRegular ||
          kind == fileio::ReadErrorKind::Symlink) {
        return std::unexpected(IoError::from_errno(EINVAL));
      }
      return std::unexpected(IoError::from_code(in.error().code));
    }
    // The permission bits travel; set-user-id, set-group-id and sticky do not.
    const mode_t mode = in->status.st_mode & 0777;
    // O_NOFOLLOW makes the open fail when the destination is a link, rather than writing to the
    // link's target. For a new file the umask may clear some bits of the mode, which the fchmod
    // below puts back.
    auto out = fileio::open_fd(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!out) return std::unexpected(IoError::from_code(out.error()));
    if (auto copied = copy_content(in->fd.get(), out->get()); !copied) return copied;
    // An existing file keeps its old mode through O_CREAT; set it explicitly.
    if (::fchmod(out->get(), mode) != 0) return std::unexpected(IoError::last_errno());
    return {};
  }

  std::expected<void, IoError> create_symlink(const fs::path& target, const fs::path& link) override {
    if (::symlink(target.c_str(), link.c_str()) != 0) return std::unexpected(IoError::last_errno());
    return {};
  }

  // Writes in place: an existing file is emptied first and keeps its mode, and a link is followed
  // to its target.
  std::expected<void, IoError> write_file(const fs::path& file, std::string_view content) override {
    auto out = fileio::open_fd(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out) return std::unexpected(IoError::from_code(out.error()));
    if (auto written = fileio::write_all(out->get(), content); !written) {
      return std::unexpected(IoError::from_code(written.error()));
    }
    return {};
  }

  // unlink removes a link itself, not its target, and a missing file is an error, unlike in
  // remove_all.
  std::expected<void, IoError> remove_file(const fs::path& file) override {
    if (::unlink(file.c_str()) != 0) return std::unexpected(IoError::last_errno());
    return {};
  }

  // rmdir refuses a folder that still has entries, so this cannot take files along with it.
  std::expected<void, IoError> remove_directory(const fs::path& dir) override {
    if (::rmdir(dir.c_str()) != 0) return std::unexpected(IoError::last_errno());
    return {};
  }

  std::expected<void, IoError> remove_all(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
    return from_ec(ec);
  }

  std::expected<fs::path, IoError> create_temp_directory() override {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
    // mkdtemp writes the chosen name over the X's, so it needs a string it can change; the new
    // folder is open to its owner only.
    std::string pattern = (base / "skillpack-backup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(IoError::last_errno());
    return fs::path(pattern);
  }
};

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

}  // namespace quorval::skillpack
