// The runtime-context socket's guards for the daemon's descriptors: a cap on
// the connections served at once, limits on idle and slow connections, and
// a pause after a failed accept.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/starved_accept.hpp"
#include "http/runtime_context_unix/listener.hpp"
#include "http/runtime_context_unix/unix_client.hpp"
#include "http/server/http_server_fixture.hpp"

namespace keshd::http::runtime_context_unix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::testing::ServerThread;
using testing::UnixClient;

constexpr std::string_view kKeptAlive = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";

state::HttpState test_state() {
  return state::HttpState{.token_store = tokens::TokenStore("root")};
}

// A socket bound in the server's home and spawned with `limits`; stopped
// with the fixture.
class SocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!spawned_) return;
    boost::asio::co_spawn(
        server_.io(),
        [this]() -> boost::asio::awaitable<void> {
          spawned_->stop.send();
          co_await spawned_->task.wait();
        },
        boost::asio::use_future)
        .get();
  }

  fs::path path() const { return fs::path(server_.home().keshd_home()) / "run" / "runtime-context.sock"; }

  void start(SocketLimits limits) {
    auto bound = runtime_context_unix::bind(server_.io().get_executor(), path());
    ASSERT_TRUE(bound) << bound.error();
    spawned_.emplace(spawn(std::move(*bound), test_state(), std::nullopt, limits));
  }

  ServerThread server_;
  std::optional<Spawned> spawned_;
};

// A refused client's peer may be gone before it sends: no throw then.
bool served(UnixClient& client) {
  (void)::send(client.fd(), kKeptAlive.data(), kKeptAlive.size(), MSG_NOSIGNAL);
  return client.read_until("\r\n\r\n").starts_with("HTTP/1.1 404");
}

TEST_F(SocketTest, ConnectionsOverTheCapAreClosedAtOnceAndTheOthersStayServed) {
  keshd::testing::LogCapture log;
  start(SocketLimits{.max_connections = 4});

  std::vector<std::unique_ptr<UnixClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<UnixClient>(path()));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  // One that were served would idle past the client's read timeout.
  for (int i = 0; i < 12; ++i) {
    UnixClient extra(path());
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.peer_closed()) << i;
  }
  for (auto& client : held)
    EXPECT_TRUE(served(*client));
  EXPECT_EQ(
      log.count("runtime-context socket connection limit reached; closing new connections limit=4 refused=1"),
      1)
      << log.text();

  // A slot frees once the listener has seen the connection end.
  held.pop_back();
  bool again = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!again && std::chrono::steady_clock::now() < deadline) {
    UnixClient client(path());
    again = served(client);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
  for (auto& client : held)
    EXPECT_TRUE(served(*client));
}

struct SilentCase {
  const char* name;
  std::string before;  // sent before the client falls silent
  std::string answer;  // the start of what the socket answers first
};

void PrintTo(const SilentCase& c, std::ostream* os) {
  *os << c.name;
}

class SilentClientTest : public SocketTest, public ::testing::WithParamInterface<SilentCase> {};

// A client that idles between requests, or stops half-way through one, is
// closed once its limit has passed; a client's read timeout of 30 s is
// far beyond the limits of 200 ms, so only the daemon's closing ends it.
TEST_P(SilentClientTest, IsClosedAfterItsLimit) {
  start(SocketLimits{.idle_timeout = 200ms, .request_deadline = 200ms});
  UnixClient client(path(), 30s);
  ASSERT_TRUE(client.connected());
  client.send(GetParam().before);
  if (!GetParam().answer.empty()) EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with(GetParam().answer));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.peer_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
}

INSTANTIATE_TEST_SUITE_P(Clients, SilentClientTest,
                         ::testing::Values(SilentCase{"never_speaks", "", ""},
                                           SilentCase{"idles_after_an_answer", std::string(kKeptAlive),
                                                      "HTTP/1.1 404"},
                                           SilentCase{"stops_half_way", "GET /x HTTP/1.1\r\nHo", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Out of descriptors, accept fails for as long as they stay out: the
// listener waits between attempts instead of spinning on them, and serves
// the waiting client once descriptors are back.
TEST(RuntimeContextLimitsTest, AFailingAcceptIsRetriedAfterAPauseAndRecovers) {
  if (keshd::testing::kSanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  quorval::testing::TempHome home;
  const fs::path path = fs::path(home.keshd_home()) / "run" / "runtime-context.sock";
  std::optional<Spawned> spawned;
  std::optional<UnixClient> client;
  const auto result = keshd::testing::run_starved_accept(
      [&](boost::asio::io_context& io) {
        auto bound = runtime_context_unix::bind(io.get_executor(), path);
        if (!bound) throw std::runtime_error(bound.error());
        spawned.emplace(spawn(std::move(*bound), test_state()));
        client.emplace(path);
        if (!client->connected()) throw std::runtime_error("connect");
        client->send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return client->fd();
      },
      "runtime-context socket accept failed", 1s);
  keshd::testing::expect_paced_and_recovered(result);
}

}  // namespace
}  // namespace keshd::http::runtime_context_unix
