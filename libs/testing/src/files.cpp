/*
 * Writes files for tests and places copies of programs at other paths. The write functions share
 * one routine that reports the failed step with its errno; write_file() returns that as a
 * FixtureError, while write_text() throws it. ProgramCopy tries a hard link first and falls back
 * to a stripped copy made under a lock shared between processes.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "quorval/fileio/io.hpp"
#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"

namespace quorval::testing {
namespace {

struct WriteFailure {
  std::string step;
  int error = 0;
};

std::expected<void, WriteFailure> write_all(const std::filesystem::path& path, std::string_view text,
                                            std::optional<mode_t> mode) {
  // With mode 0666 and a umask of 022 this creates the file as 0644, and the fchmod below restores
  // 0666. Without a mode the umask's result stands.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return std::unexpected(WriteFailure{"open", errno});
  // The umask may have narrowed the mode, and an existing file keeps its old one.
  if (mode && ::fchmod(fd, *mode) != 0) {
    // errno is saved before close(), which may overwrite it.
    WriteFailure failure{"chmod", errno};
    ::close(fd);
    return std::unexpected(failure);
  }
  if (auto written = fileio::write_all(fd, text); !written) {
    WriteFailure failure{"write", written.error().value()};
    ::close(fd);
    return std::unexpected(failure);
  }
  // A delayed write error may surface only here, so the result counts as part of the write.
  if (::close(fd) != 0) return std::unexpected(WriteFailure{"close", errno});
  return {};
}

// A test helper's failure, thrown so that GoogleTest fails the test at once.
void throw_if_failed(const std::expected<void, WriteFailure>& written, const std::filesystem::path& path) {
  if (written) return;
  throw std::system_error(written.error().error, std::generic_category(),
                          "write_text: " + written.error().step + " " + path.string());
}

}  // namespace

std::expected<void, FixtureError> write_file(const std::filesystem::path& path, std::string_view text,
                                             mode_t mode) {
  auto written = write_all(path, text, mode);
  if (!written) {
    const WriteFailure& failure = written.error();
    return std::unexpected(
        FixtureError{failure.step + " " + path.string() + ": " + std::strerror(failure.error)});
  }
  return {};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  throw_if_failed(write_all(path, text, std::nullopt), path);
}

void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  throw_if_failed(write_all(path, text, mode), path);
}

ProgramCopy::ProgramCopy(const std::filesystem::path& from, const std::filesystem::path& to) : path_(to) {
  // AT_SYMLINK_FOLLOW links the program itself when `from` is a symlink. The link fails, for
  // example, across file systems, and then the copy below takes over.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  const std::filesystem::path lock = std::filesystem::temp_directory_path() / "quorval-program-copy.lock";
  // Close-on-exec matters: a child that inherited this descriptor would keep the lock after it is
  // closed here.
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0) throw std::runtime_error("ProgramCopy: open " + lock.string() + ": " + std::strerror(errno));
  // Held until the destructor, so copies made this way exist one at a time. A thread that still
  // owns one would block forever creating a second. A signal merely restarts the wait.
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(lock_fd_);
    throw std::runtime_error("ProgramCopy: lock " + lock.string() + ": " + std::strerror(error));
  }
  const RunResult copied = run({"objcopy", "--strip-debug", from.string(), to.string()});
  // The destructor doesn't run when the constructor throws, so the failure paths close the
  // descriptor themselves.
  if (copied.exit_code != 0) {
    ::close(lock_fd_);
    throw std::runtime_error("ProgramCopy: objcopy " + from.string() + " " + to.string() + ": " + copied.err);
  }
}

ProgramCopy::~ProgramCopy() {
  std::error_code ignored;
  // Removed before the lock is released, so the next holder starts after this copy is gone. With a
  // hard link, only this name goes and the original stays.
  std::filesystem::remove(path_, ignored);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock for the next copy
}

}  // namespace quorval::testing
