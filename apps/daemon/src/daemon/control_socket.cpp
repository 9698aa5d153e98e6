/*
 * Delivers one line over a fresh Unix stream connection: fills in the address, connects, then
 * sends until every byte is out. A failing system call ends the attempt with its errno as the
 * error.
 */
#include "daemon/control_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quorval/fileio/io.hpp"

namespace keshd::daemon {
namespace {

using quorval::fileio::retry_eintr;

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<void, std::error_code> send_control(const std::filesystem::path& socket_path,
                                                  std::string_view line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  // The copy below includes the terminating NUL, so a path exactly as long as the array is already
  // too long: with Linux's 108 bytes, 107 is the most that fits.
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  quorval::fileio::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(last_error());
  if (retry_eintr([&] {
        return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    return std::unexpected(last_error());
  }

  std::string message(line);
  message += '\n';
  std::string_view rest = message;
  while (!rest.empty()) {
    // send, not write: MSG_NOSIGNAL makes a daemon that hangs up early an
    // error rather than a SIGPIPE.
    const ssize_t n =
        retry_eintr([&] { return ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL); });
    if (n < 0) return std::unexpected(last_error());
    // A stream socket may take only part of the buffer; the loop offers the remainder again.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace keshd::daemon
