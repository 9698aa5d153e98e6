/*
 * Stops a running listener in several situations and checks what clients, the log and the
 * published files show afterwards. The tests take a handle from ServerThread, copy out what they
 * need later, open raw client connections and then end the listener by a graceful stop or by
 * dropping the handle. A request sent without its final blank line stands for work in flight,
 * because the server cannot answer it yet. A graceful stop removes the port file and keeps the
 * token file, while a dropped handle leaves both.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "http/server/http_server_fixture.hpp"

namespace keshd::http::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::ServerThread;

constexpr const char* kDropWarning =
    "warning http listener: connections still open after graceful shutdown timeout; dropping them";

TEST(HttpShutdownTest, StopsListeningAndRemovesThePortFileButKeepsTheToken) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  // The stop empties the handle, so the port, the paths and the flag are taken out first.
  const auto port = handle->port();
  const auto files = handle->files();
  const auto flag = handle->shutdown_flag();
  // A kept-alive connection waiting for its next request does not hold the stop.
  Client idle(port);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_until("\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_FALSE(flag->load());

  const auto started = std::chrono::steady_clock::now();
  server.shutdown(*handle);
  // The default grace is two seconds, so ending within one shows that the idle connection was not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(fs::exists(files.port_file));
  EXPECT_TRUE(fs::exists(files.token_file));
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_FALSE(Client(port).connected());
  EXPECT_EQ(log.count("info http listener shut down cleanly"), 1) << log.text();
  EXPECT_EQ(log.count(kDropWarning), 0);
  // A second stop of the emptied handle does nothing.
  server.shutdown(*handle);
}

TEST(HttpShutdownTest, ARequestInFlightMayFinishWithinTheGrace) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();

  Client client(handle->port());
  // The header block lacks its closing blank line, and the pause gives the server time to read
  // what there is of it.
  client.send("GET / HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(50ms);
  // Started as a future, so this thread can finish the request while the stop is still waiting for
  // it.
  auto stopped = boost::asio::co_spawn(server.io(), handle->shutdown(), boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  client.send("\r\n");
  const std::string answer = client.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  // The stop tells the client not to come back on this connection.
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  // Waits for the stop to end and rethrows anything it threw; the log line is looked for only
  // after that.
  stopped.get();
  EXPECT_EQ(log.count("info http listener shut down cleanly"), 1) << log.text();
}

TEST(HttpShutdownTest, AConnectionStillOpenAfterTheGraceIsDroppedWithAWarning) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto settings = server.settings();
  settings.shutdown_grace = 300ms;
  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();
  const auto files = handle->files();

  Client holder(handle->port());
  holder.send("GET / HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  server.shutdown(*handle);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows the whole grace was given, the upper one that the stop did not wait for
  // a client that never finishes.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);

  EXPECT_EQ(log.count(std::string(kDropWarning) + " timeout_ms=300"), 1) << log.text();
  EXPECT_EQ(log.count("http listener shut down cleanly"), 0);
  EXPECT_TRUE(holder.peer_closed());
  EXPECT_FALSE(fs::exists(files.port_file));
  EXPECT_TRUE(fs::exists(files.token_file));
}

TEST(HttpShutdownTest, TheDefaultGraceIsTwoSeconds) {
  ServerThread server;
  EXPECT_EQ(server.settings().shutdown_grace, 2000ms);
}

TEST(HttpShutdownTest, RuntimeContextListenersStopFirstDedicatedThenSocket) {
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  const auto flag = handle->shutdown_flag();
  std::mutex mutex;
  std::vector<std::string> stops;
  const auto recorder = [&](std::string name) -> StopAndWait {
    return [&, name]() -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex);
      // Still serving: the flag is set only after both have ended.
      stops.push_back(name + (flag->load() ? " after flag" : ""));
      co_return;
    };
  };
  // Registered in the opposite order to the one expected, so the recorded order comes from the
  // stop itself.
  handle->keep_runtime_context_listener(RuntimeContextListener::Socket, recorder("socket"));
  handle->keep_runtime_context_listener(RuntimeContextListener::Dedicated, recorder("dedicated"));
  server.shutdown(*handle);
  EXPECT_EQ(stops, (std::vector<std::string>{"dedicated", "socket"}));
}

TEST(HttpShutdownTest, DroppingTheHandleStopsServingAtOnceAndKeepsTheFiles) {
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  const auto port = handle->port();
  const auto files = handle->files();
  Client holder(port);
  holder.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);

  // Assigning an error destroys the handle inside the expected without a graceful stop, so the
  // half-sent request gets no grace and the port file stays.
  handle = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(holder.peer_closed());
  EXPECT_FALSE(Client(port).connected());
  EXPECT_TRUE(fs::exists(files.port_file));
  EXPECT_TRUE(fs::exists(files.token_file));
}

}  // namespace
}  // namespace keshd::http::server
