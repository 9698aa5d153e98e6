// The fault proxy relays, drops, resets and refuses on cue, with a plain
// listening socket as the server behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "port_probe.hpp"
#include "quorval/testing/fault_proxy.hpp"

namespace quorval::testing {
namespace {

// A socket that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A server listening on a loopback port of the kernel's choice.
struct Server {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  Server() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return;
    if (::listen(listener.fd, 8) != 0) return;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads exactly `size` bytes, or what came before the peer closed or failed.
std::string receive(int fd, std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, text.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

TEST(FaultProxy, PassRelaysBothWays) {
  Server server;
  ASSERT_NE(server.port, 0);
  auto proxy = FaultProxy::start(server.port);
  ASSERT_TRUE(proxy) << proxy.error().message;
  Fd client{probe::connect_to(proxy->port())};
  ASSERT_GE(client.fd, 0);
  Fd upstream{::accept(server.listener.fd, nullptr, nullptr)};
  ASSERT_GE(upstream.fd, 0);

  ASSERT_TRUE(send_text(client.fd, "ping"));
  EXPECT_EQ(receive(upstream.fd, 4), "ping");
  ASSERT_TRUE(send_text(upstream.fd, "pong"));
  EXPECT_EQ(receive(client.fd, 4), "pong");
  EXPECT_EQ(proxy->accepted(), 1u);
}

// (Dropping bytes on open connections is shown by the MQTT client's tests:
// a blackholed connection loses its keep-alive answers.)
TEST(FaultProxy, ConnectionsAcceptedWhileBlackholedNeverReachTheServer) {
  Server server;
  auto proxy = FaultProxy::start(server.port);
  ASSERT_TRUE(proxy) << proxy.error().message;
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Blackhole));
  Fd lost{probe::connect_to(proxy->port())};
  ASSERT_GE(lost.fd, 0);
  ASSERT_TRUE(send_text(lost.fd, "lost"));
  while (proxy->accepted() < 1) {
    // The proxy accepts on its own thread.
  }

  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Pass));
  Fd passed{probe::connect_to(proxy->port())};
  ASSERT_GE(passed.fd, 0);
  ASSERT_TRUE(send_text(passed.fd, "kept"));
  // The server's first connection is the one made after the blackhole.
  Fd upstream{::accept(server.listener.fd, nullptr, nullptr)};
  ASSERT_GE(upstream.fd, 0);
  const timeval guard{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(upstream.fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  EXPECT_EQ(receive(upstream.fd, 4), "kept");
}

TEST(FaultProxy, RefuseClosesTheListenerUntilItPassesAgain) {
  Server server;
  auto proxy = FaultProxy::start(server.port);
  ASSERT_TRUE(proxy) << proxy.error().message;
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Refuse));
  EXPECT_FALSE(probe::accepts(proxy->port()));
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Pass));
  EXPECT_TRUE(probe::accepts(proxy->port()));
}

TEST(FaultProxy, ResetAbortsOpenConnections) {
  Server server;
  auto proxy = FaultProxy::start(server.port);
  ASSERT_TRUE(proxy) << proxy.error().message;
  Fd client{probe::connect_to(proxy->port())};
  Fd upstream{::accept(server.listener.fd, nullptr, nullptr)};
  ASSERT_GE(upstream.fd, 0);

  proxy->reset_connections();
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(client.fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(::recv(upstream.fd, &byte, 1, 0), 0) << "the server sees an orderly close";
}

TEST(FaultProxy, NewConnectionsGoToTheNewUpstream) {
  Server first;
  Server second;
  auto proxy = FaultProxy::start(first.port);
  ASSERT_TRUE(proxy) << proxy.error().message;
  proxy->set_upstream(second.port);
  Fd client{probe::connect_to(proxy->port())};
  Fd upstream{::accept(second.listener.fd, nullptr, nullptr)};
  ASSERT_GE(upstream.fd, 0);
  ASSERT_TRUE(send_text(client.fd, "moved"));
  EXPECT_EQ(receive(upstream.fd, 5), "moved");
}

}  // namespace
}  // namespace quorval::testing
