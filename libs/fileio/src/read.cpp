#include "quorval/fileio/read.hpp"

#include <fcntl.h>

#include "quorval/fileio/io.hpp"
#include "seam.hpp"
#include "utf8.hpp"

namespace quorval::fileio {
namespace {

std::error_code system_error(int error) {
  return {error, std::system_category()};
}

ReadError error_of(ReadErrorKind kind, int error) {
  return ReadError{kind, system_error(error)};
}

// The kind of a failed open.
ReadError open_error(int error, const OpenOptions& options) {
  switch (error) {
    case ENOENT:
      return error_of(ReadErrorKind::NotFound, error);
    case ELOOP:
      // O_NOFOLLOW's answer for a final link; a loop of links when following.
      return error_of(options.follow_symlink ? ReadErrorKind::Io : ReadErrorKind::Symlink, error);
    case ENXIO:
      // A socket, or a device without a driver.
      return error_of(ReadErrorKind::NotRegular, EINVAL);
    default:
      return error_of(ReadErrorKind::Io, error);
  }
}

}  // namespace

bool ReadError::is_system_error() const {
  switch (kind) {
    case ReadErrorKind::NotFound:
    case ReadErrorKind::IsDirectory:
    case ReadErrorKind::Symlink:
    case ReadErrorKind::Io:
      return true;
    case ReadErrorKind::NotRegular:
    case ReadErrorKind::TooLarge:
    case ReadErrorKind::NotUtf8:
      return false;
  }
  return true;
}

std::string ReadError::message() const {
  switch (kind) {
    case ReadErrorKind::NotRegular:
      return "not a regular file";
    case ReadErrorKind::TooLarge:
      return "file is larger than the size limit";
    case ReadErrorKind::NotUtf8:
      return "stream did not contain valid UTF-8";
    default:
      return code.message();
  }
}

std::expected<RegularFile, ReadError> open_regular(const std::filesystem::path& path,
                                                   const OpenOptions& options) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer, nor a device for
  // its line; the file is then checked before any read.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_symlink) flags |= O_NOFOLLOW;
  auto fd = open_fd(path, flags);
  if (!fd) return std::unexpected(open_error(fd.error().value(), options));
  RegularFile file{std::move(*fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(error_of(ReadErrorKind::Io, errno));
  if (S_ISDIR(file.status.st_mode)) return std::unexpected(error_of(ReadErrorKind::IsDirectory, EISDIR));
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(error_of(ReadErrorKind::NotRegular, EINVAL));
  return file;
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                const ReadOptions& options) {
  auto file = open_regular(path, {.follow_symlink = options.follow_symlink});
  if (!file) return std::unexpected(file.error());
  if (static_cast<std::uintmax_t>(file->status.st_size) > options.max_bytes) {
    return std::unexpected(error_of(ReadErrorKind::TooLarge, EFBIG));
  }
  // The size can change under us: read_all enforces the cap on what it reads.
  auto content = read_all(file->fd.get(), options.max_bytes);
  if (!content) {
    const int error = content.error().value();
    return std::unexpected(error_of(error == EFBIG ? ReadErrorKind::TooLarge : ReadErrorKind::Io, error));
  }
  return std::move(*content);
}

std::expected<std::string, ReadError> read_text(const std::filesystem::path& path,
                                                const ReadOptions& options) {
  auto content = read_file(path, options);
  if (!content) return content;
  if (!utf8::is_valid(*content)) return std::unexpected(error_of(ReadErrorKind::NotUtf8, EILSEQ));
  return content;
}

}  // namespace quorval::fileio
