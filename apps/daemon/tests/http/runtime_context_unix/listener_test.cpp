/*
 * Tests the life of the runtime-context socket, from bind through spawn and serving to stop. They
 * cover the file's mode and removal, which peers are answered, and two listeners bound in turn at
 * one path. The last two go through start_socket, which ties the socket to the HTTP handle, so
 * that shutting the handle down stops it too.
 */
#include "http/runtime_context_unix/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/log_capture.hpp"
#include "http/runtime_context_unix/start.hpp"
#include "http/runtime_context_unix/unix_client.hpp"
#include "http/server/http_server_fixture.hpp"

namespace keshd::http::runtime_context_unix {
namespace {

namespace fs = std::filesystem;
using server::testing::ServerThread;
using testing::UnixClient;

// Connection: close makes the server end the connection after its answer; exchange reads until
// then and would otherwise sit out the client's read timeout.
constexpr std::string_view kRequest = "GET /internal/runtime-context/cloud-token HTTP/1.1\r\nHost: x\r\n"
                                      "Connection: close\r\n\r\n";

// Signals the stop on the server's own thread and waits there for the task to end. The captures by
// reference hold because get() blocks the test thread until the coroutine is done. Call it only
// while the io_context is running, or get() never returns.
void stop(ServerThread& server, Spawned& spawned) {
  boost::asio::co_spawn(
      server.io(),
      [&]() -> boost::asio::awaitable<void> {
        spawned.stop.send();
        co_await spawned.task.wait();
      },
      boost::asio::use_future)
      .get();
}

state::HttpState test_state() { return state::HttpState{.token_store = tokens::TokenStore("root")}; }

fs::path socket_path(const ServerThread& server) {
  return fs::path(server.home().keshd_home()) / "run" / "runtime-context.sock";
}

TEST(RuntimeContextSocketTest, ServesItsOwnUserFromAnOwnerOnlyFileAndRemovesItOnStop) {
  ServerThread server;
  const fs::path path = socket_path(server);
  auto bound = runtime_context_unix::bind(server.io().get_executor(), path);
  ASSERT_TRUE(bound) << bound.error();
  struct stat info {};
  // lstat examines the entry at the path itself, so a symlink to a socket would not pass.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600);

  Spawned spawned = spawn(std::move(*bound), test_state());
  {
    UnixClient client(path);
    ASSERT_TRUE(client.connected());
    // No route of the socket exists yet: the router's not-found answer.
    EXPECT_TRUE(client.exchange(kRequest).starts_with("HTTP/1.1 404")) << path;
  }
  EXPECT_FALSE(spawned.task.finished());
  stop(server, spawned);
  EXPECT_TRUE(spawned.task.finished());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(UnixClient(path).connected());
}

TEST(RuntimeContextSocketTest, ClosesAPeerOfAnotherUserUnanswered) {
  keshd::testing::LogCapture log;
  ServerThread server;
  const fs::path path = socket_path(server);
  auto bound = runtime_context_unix::bind(server.io().get_executor(), path);
  ASSERT_TRUE(bound) << bound.error();
  // The last argument is the user id the listener accepts. The test cannot connect as someone
  // else, so it shifts the expected id by one and its own connection becomes the foreign one.
  Spawned spawned = spawn(std::move(*bound), test_state(), ::geteuid() + 1);
  UnixClient client(path);
  // Connecting still succeeds, because the peer is judged only once its connection has been
  // accepted.
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.exchange(kRequest), "");
  stop(server, spawned);
  EXPECT_EQ(log.count("runtime-context socket peer refused"), 1) << log.text();
}

TEST(RuntimeContextSocketTest, OnlyAKnownPeerOfTheDaemonsUserIsAllowed) {
  struct Case {
    UnixPeer peer;
    bool allowed;
  };
  // The user id alone decides: a missing pid does no harm, root gets no exception, and a peer
  // whose user id is unknown is refused.
  const Case cases[] = {
      {UnixPeer{.pid = 42, .uid = 1000}, true},
      {UnixPeer{.pid = std::nullopt, .uid = 1000}, true},
      {UnixPeer{.pid = 42, .uid = 1001}, false},
      {UnixPeer{.pid = 42, .uid = 0}, false},
      {UnixPeer{}, false},
  };
  // 99999 only stands in for a missing user id in the failure message.
  for (const Case& c : cases)
    EXPECT_EQ(peer_allowed(c.peer, 1000), c.allowed) << (c.peer.uid ? *c.peer.uid : 99999);
}

TEST(RuntimeContextSocketTest, AStoppedListenerLeavesTheSocketANewerOneBoundAtItsPath) {
  ServerThread server;
  const fs::path path = socket_path(server);
  auto first = runtime_context_unix::bind(server.io().get_executor(), path);
  ASSERT_TRUE(first) << first.error();
  Spawned older = spawn(std::move(*first), test_state());
  // Binding succeeds while the older listener still runs, and the path now leads to the newer
  // socket.
  auto second = runtime_context_unix::bind(server.io().get_executor(), path);
  ASSERT_TRUE(second) << second.error();
  Spawned newer = spawn(std::move(*second), test_state());

  // The older one has to stop first: its clean-up must notice that the file at the path is no
  // longer its own. Removing it blindly would cut clients off from the newer listener.
  stop(server, older);
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  {
    UnixClient client(path);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.exchange(kRequest).starts_with("HTTP/1.1 404"));
  }
  stop(server, newer);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(RuntimeContextSocketTest, TheHttpHandlesShutdownStopsTheSocketKeptInIt) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  const fs::path path = socket_path(server);
  // Only the path comes back; the running socket is kept in the handle, so the shutdown below is
  // what stops it.
  const auto started = start_socket(server.io().get_executor(), path, test_state(), *handle);
  ASSERT_EQ(started, path);
  EXPECT_EQ(log.count("runtime-context cloud-token socket ready"), 1) << log.text();
  ASSERT_TRUE(UnixClient(path).connected());
  server.shutdown(*handle);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(UnixClient(path).connected());
}

TEST(RuntimeContextSocketTest, ABindFailureIsLoggedAndTheDaemonGoesOnWithoutTheSocket) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  // The parent of the socket path is a regular file.
  const fs::path blocker = fs::path(server.home().keshd_home()) / "not-a-dir";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // bind is tried.
  std::ofstream(blocker) << "x";
  EXPECT_EQ(start_socket(server.io().get_executor(), blocker / "runtime-context.sock", test_state(), *handle),
            std::nullopt);
  EXPECT_EQ(log.count("runtime-context cloud-token socket could not be bound; agent skills on this daemon "
                      "cannot draw the cloud access token"),
            1)
      << log.text();
  // The handle must still shut down normally although no socket was put in it.
  server.shutdown(*handle);
}

}  // namespace
}  // namespace keshd::http::runtime_context_unix
