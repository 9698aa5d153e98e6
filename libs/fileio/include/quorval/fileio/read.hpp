#pragma once

// Reading a whole regular file with a size cap.
//
// A FIFO, socket, device or directory where a file is expected is refused with
// an error the caller can branch on, and never blocks: the file is opened with
// O_NONBLOCK (a FIFO without a writer opens at once) and checked with fstat
// before anything is read. ReadOptions::follow_symlink = false refuses a final
// symbolic link (O_NOFOLLOW), for files the program itself keeps.
//
//   path holds                    read_file                 read_text
//   a regular file <= max_bytes   its bytes                 its bytes, or NotUtf8
//   nothing                       NotFound    (ENOENT)
//   a directory                   IsDirectory (EISDIR)
//   a FIFO, socket or device      NotRegular  (EINVAL)
//   a link, not followed          Symlink     (ELOOP)
//   more than max_bytes           TooLarge    (EFBIG)
//   anything else failing         Io          (the system's error)

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorval/fileio/unique_fd.hpp"

namespace quorval::fileio {

inline constexpr std::size_t kDefaultMaxBytes = 64 * 1024 * 1024;

enum class ReadErrorKind { NotFound, IsDirectory, NotRegular, Symlink, TooLarge, NotUtf8, Io };

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Io;
  // The system's error, or for kinds the system does not report the code of
  // the table above.
  std::error_code code;

  // True when `code` is the system's own answer for this path (NotFound,
  // IsDirectory, Symlink, Io), so its text can be shown as an OS error.
  bool is_system_error() const;
  // The system's text for a system error; this library's otherwise.
  std::string message() const;

  bool operator==(const ReadError&) const = default;
};

struct OpenOptions {
  bool follow_symlink = true;
};

struct ReadOptions {
  std::size_t max_bytes = kDefaultMaxBytes;
  bool follow_symlink = true;
};

// An open regular file and its status from fstat.
struct RegularFile {
  UniqueFd fd;
  struct stat status;
};

// Opens a regular file for reading (for callers that stream it: hashing,
// copying). Errors as in the table; no size cap.
std::expected<RegularFile, ReadError> open_regular(const std::filesystem::path& path,
                                                   const OpenOptions& options = {});

// The whole file.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                const ReadOptions& options = {});

// The whole file when it is well-formed UTF-8.
std::expected<std::string, ReadError> read_text(const std::filesystem::path& path,
                                                const ReadOptions& options = {});

}  // namespace quorval::fileio
