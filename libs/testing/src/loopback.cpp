/*
 * Finds unused loopback ports and probes whether one accepts connections, using plain sockets that
 * close themselves. A port is released as the function returns, so it is a suggestion, not a
 * reservation.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorval::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Closes the descriptor on every way out.
class Socket {
 public:
  // May fail and leave a negative descriptor, so users check fd() first.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::vector<std::uint16_t>, FixtureError> pick_free_ports(std::size_t count) {
  // Constructed in place, since a Socket can be neither copied nor moved. Keeping them all open
  // stops the kernel from handing out one port twice.
  std::vector<Socket> held(count);
  std::vector<std::uint16_t> ports;
  for (const Socket& socket : held) {
    if (socket.fd() < 0) return std::unexpected(FixtureError{std::string("socket: ") + std::strerror(errno)});
    // Port 0 lets the kernel choose; getsockname() then overwrites `address` with the choice, in
    // network byte order.
    sockaddr_in address = loopback(0);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::unexpected(FixtureError{std::string("bind 127.0.0.1:0: ") + std::strerror(errno)});
    }
    socklen_t size = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return std::unexpected(FixtureError{std::string("getsockname: ") + std::strerror(errno)});
    }
    ports.push_back(ntohs(address.sin_port));
  }
  return ports;
}

bool accepts_connections(std::uint16_t port) {
  Socket socket;
  if (socket.fd() < 0) return false;
  sockaddr_in address = loopback(port);
  // This makes a real connection, closed on return, so the listener sees a short-lived client.
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace quorval::testing
