#include "http/server/spawn.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <regex>
#include <string>

#include "fakes/log_capture.hpp"
#include "http/server/http_server_fixture.hpp"
#include "quorval/testing/files.hpp"

namespace keshd::http::server {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::ServerThread;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(HttpSpawnTest, PublishesPortAndFreshOwnerOnlyTokenInTheRunDirectory) {
  keshd::testing::LogCapture log;
  ServerThread server;
  const auto run = server.home().keshd_home() / "run";
  // A token left by an earlier run is not reused.
  fs::create_directories(run);
  quorval::testing::write_text(run / "keshd.http.token", "old-token", 0644);

  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_NE(handle->port(), 0);
  EXPECT_EQ(handle->local_address(), "127.0.0.1:" + std::to_string(handle->port()));

  EXPECT_EQ(read_text(run / "keshd.http.port"), std::to_string(handle->port()) + "\n");
  const std::string token = read_text(run / "keshd.http.token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_EQ(mode_of(run / "keshd.http.token"), 0600u);
  EXPECT_EQ(log.count("http listener ready bind=127.0.0.1:" + std::to_string(handle->port()) +
                      " token_path=" + (run / "keshd.http.token").string() +
                      " port_path=" + (run / "keshd.http.port").string()),
            1);

  // Two starts never share a token.
  server.shutdown(*handle);
  auto again = server.spawn(server.settings());
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(read_text(run / "keshd.http.token"), token);
  server.shutdown(*again);
}

TEST(HttpSpawnTest, ALinkPlantedAtTheTokenPathIsReplacedNotFollowed) {
  ServerThread server;
  const auto run = server.home().keshd_home() / "run";
  fs::create_directories(run);
  const auto victim = server.home().home() / "victim";
  quorval::testing::write_text(victim, "keep me", 0644);
  fs::create_symlink(victim, run / "keshd.http.token");

  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(run / "keshd.http.token"));
  EXPECT_EQ(read_text(run / "keshd.http.token").size(), 43u);
  server.shutdown(*handle);
  EXPECT_EQ(read_text(victim), "keep me");
}

TEST(HttpSpawnTest, AnIpv6BindIsPublishedInBrackets) {
  ServerThread server;
  auto settings = server.settings();
  settings.http.bind = "[::1]:0";
  auto handle = server.spawn(settings);
  if (!handle) GTEST_SKIP() << "no IPv6 loopback here: " << handle.error();
  EXPECT_EQ(handle->local_address(), "[::1]:" + std::to_string(handle->port()));
  EXPECT_EQ(read_text(server.home().keshd_home() / "run" / "keshd.http.port"),
            std::to_string(handle->port()) + "\n");
  server.shutdown(*handle);
}

TEST(HttpSpawnTest, ConfiguredFilesReplaceTheDefaults) {
  ServerThread server;
  auto settings = server.settings();
  const auto elsewhere = server.home().home() / "custom" / "nested";
  settings.http.token_file = (elsewhere / "token").string();
  settings.http.port_file = (elsewhere / "port").string();

  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(read_text(elsewhere / "port"), std::to_string(handle->port()) + "\n");
  EXPECT_EQ(read_text(elsewhere / "token").size(), 43u);
  EXPECT_EQ(mode_of(elsewhere), 0700u);
  EXPECT_FALSE(fs::exists(server.home().keshd_home() / "run" / "keshd.http.port"));
  EXPECT_FALSE(fs::exists(server.home().keshd_home() / "run" / "keshd.http.token"));

  server.shutdown(*handle);
  EXPECT_FALSE(fs::exists(elsewhere / "port"));
  EXPECT_FALSE(fs::exists(elsewhere / "token"));
}

TEST(HttpSpawnTest, APortInUseFailsWithTheBindError) {
  ServerThread server;
  boost::asio::ip::tcp::acceptor taken(server.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  auto settings = server.settings();
  settings.http.bind = "127.0.0.1:" + std::to_string(port);

  auto handle = server.spawn(settings);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(),
            "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)");
  EXPECT_FALSE(fs::exists(server.home().keshd_home() / "run" / "keshd.http.port"));
}

TEST(HttpSpawnTest, AnUnparsableBindFailsBeforeAnySocketIsOpened) {
  ServerThread server;
  for (const char* bind : {"", "127.0.0.1", "localhost:80", "::1:80", "[127.0.0.1]:80", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1: 80", "[::1]80"}) {
    SCOPED_TRACE(bind);
    auto settings = server.settings();
    settings.http.bind = bind;
    auto handle = server.spawn(settings);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), fmt::format("invalid http.bind \"{}\": invalid socket address syntax", bind));
  }
}

TEST(HttpSpawnTest, ATokenFileThatCannotBeWrittenFailsTheStart) {
  ServerThread server;
  auto settings = server.settings();
  // A folder where the token file belongs.
  const auto folder = server.home().home() / "token-is-a-folder";
  fs::create_directories(folder / "inside");
  settings.http.token_file = folder.string();

  auto handle = server.spawn(settings);
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().starts_with("token store: ")) << handle.error();
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

TEST(HttpSpawnTest, APortFileThatCannotBeWrittenIsOnlyLogged) {
  keshd::testing::LogCapture log;
  ServerThread server;
  auto settings = server.settings();
  const auto blocker = server.home().home() / "not-a-folder";
  quorval::testing::write_text(blocker, "x");
  settings.http.port_file = (blocker / "port").string();

  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(log.count("warning create port_file parent failed: "), 1) << log.text();
  Client client(handle->port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 404 Not Found\r\n"));
  server.shutdown(*handle);
}

// The daemon mints its own tokens (the managed-LLM gateway token) from the
// handle's table: the running API accepts them, and only with their scopes.
TEST(HttpSpawnTest, TokensMintedFromTheHandleAreTheApisOwn) {
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  const std::string admin =
      handle->token_store().mint({"admin"}, std::chrono::seconds(60), std::string("test")).first;
  const std::string other =
      handle->token_store().mint({"ai:invoke"}, std::chrono::seconds(60), std::nullopt).first;
  auto reload = [&](const std::string& token) {
    return testing::call(handle->port(), "POST", "/v1/config/reload", {"Authorization: Bearer " + token},
                         std::string())
        .status;
  };
  // No reload queue in this test: past the token check the route says so.
  EXPECT_EQ(reload(admin), 503u);
  EXPECT_EQ(reload(other), 403u);
  EXPECT_EQ(reload("not-a-token"), 401u);
  server.shutdown(*handle);
}

}  // namespace
}  // namespace keshd::http::server
