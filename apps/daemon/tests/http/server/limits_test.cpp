// The HTTP listener's guards for the daemon's descriptors: a cap on the
// connections served at once, and a pause after a failed accept.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/starved_accept.hpp"
#include "http/server/http_server_fixture.hpp"

namespace keshd::http::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ServerThread;

constexpr std::string_view kKeptAlive = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

// One request on a kept-alive connection answered (the route's 404).
bool served(Client& client) {
  client.send(kKeptAlive);
  return client.read_until("\r\n\r\n").starts_with("HTTP/1.1 404");
}

// A new connection is served once the listener has seen a slot free; the
// slot frees when the server notices the old connection's end, so this
// asks again for a while.
bool new_connection_served(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    Client client(port);
    if (client.connected() && served(client)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(HttpLimitsTest, ConnectionsOverTheCapAreClosedAtOnceAndTheOthersStayServed) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto settings = server.settings();
  settings.max_connections = 4;
  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(handle->port()));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  // Many more than the cap: each is closed at once, none is left waiting
  // (one that were served would idle past the client's read timeout).
  for (int i = 0; i < 12; ++i) {
    Client extra(handle->port());
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.peer_closed()) << i;
  }
  for (auto& client : held)
    EXPECT_TRUE(served(*client));
  // One warning for the lot, not one per refusal.
  EXPECT_EQ(log.count("http listener: connection limit reached; closing new connections limit=4 refused=1"),
            1)
      << log.text();

  held.pop_back();
  EXPECT_TRUE(new_connection_served(handle->port()));
  for (auto& client : held)
    EXPECT_TRUE(served(*client));
  server.shutdown(*handle);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Out of descriptors, accept fails for as long as they stay out: the
// listener waits between attempts instead of spinning on them, and serves
// the waiting client once descriptors are back.
TEST(HttpLimitsTest, AFailingAcceptIsRetriedAfterAPauseAndRecovers) {
  if (keshd::testing::kSanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  quorval::testing::TempHome home;
  std::optional<HttpHandle> handle;
  const auto result = keshd::testing::run_starved_accept(
      [&](boost::asio::io_context& io) {
        HttpSettings settings{.layout = Layout(home.keshd_home())};
        settings.http.bind = "127.0.0.1:0";
        auto spawned = spawn_http_api(io.get_executor(), settings, {});
        if (!spawned) throw std::runtime_error(spawned.error());
        handle.emplace(std::move(*spawned));
        const int client = connect_loopback(handle->port());
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) <= 0)
          throw std::runtime_error("send");
        return client;
      },
      "http listener: accept error", 1s);
  keshd::testing::expect_paced_and_recovered(result);
}

}  // namespace
}  // namespace keshd::http::server
