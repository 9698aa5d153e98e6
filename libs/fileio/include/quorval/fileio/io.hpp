#pragma once

// Descriptor-level calls that survive signals: a call interrupted by a signal
// (EINTR) is made again, a short read or write goes on where it stopped.
// Errors are the system's own (std::system_category).

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "quorval/fileio/unique_fd.hpp"

namespace quorval::fileio {

// Calls `call` until it returns something other than -1 with errno EINTR:
// for open, waitpid, flock, fcntl, accept, poll and the like.
//   const pid_t done = retry_eintr([&] { return ::waitpid(pid, &status, 0); });
// Not for close (Linux has released the descriptor even when close reports
// EINTR; use close_fd or UniqueFd). connect may answer EISCONN to the retry
// when the first attempt completed meanwhile: the socket is then connected.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
  while (true) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// open(2) with O_CLOEXEC added, retried on EINTR.
std::expected<UniqueFd, std::error_code> open_fd(const std::filesystem::path& path, int flags,
                                                 mode_t mode = 0);

// One read of at most `buffer.size()` bytes; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer);

// Everything up to the end of the file. More than `max_bytes` bytes fail with
// EFBIG (std::errc::file_too_large).
std::expected<std::string, std::error_code> read_all(int fd, std::size_t max_bytes);

// All of `bytes`, however many writes it takes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// fsync(2), retried on EINTR.
std::expected<void, std::error_code> sync_fd(int fd);

// Closes the descriptor and reports close's error (a late write error on some
// file systems). The descriptor is released whatever the answer; EINTR is not
// an error.
std::expected<void, std::error_code> close_fd(UniqueFd fd);

}  // namespace quorval::fileio
