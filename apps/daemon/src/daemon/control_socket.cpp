#include "daemon/control_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/unique_fd.hpp"

namespace keshd::daemon {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<void, std::error_code> send_control(const std::filesystem::path& socket_path,
                                                  std::string_view line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(last_error());
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }

  std::string message(line);
  message += '\n';
  std::string_view rest = message;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a daemon that hangs up early is an error, not a SIGPIPE.
    const ssize_t n = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace keshd::daemon
