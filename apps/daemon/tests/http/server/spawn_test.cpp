/*
 * Starts the listener with different settings and with different things already on disk, then
 * checks what it publishes, logs or reports. A spawn returns either a handle or an error text; on
 * success the port file, the token file and the handle's token store have to agree with each
 * other. The token is essential, so trouble with its file can fail the start, whereas a port file
 * that cannot be written costs only a warning. The token outlives a stop and is taken up again by
 * the next start, while the port file goes with the listener.
 */
#include "http/server/spawn.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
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

// Binary mode keeps each byte as it is on disk. A file that cannot be opened reads as an empty
// string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits and drops the file type. A failed stat gives 0, which matches none of
// the modes expected here, so a missing file fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(HttpSpawnTest, PublishesPortAndANewOwnerOnlyTokenThatOutlivesTheStop) {
  keshd::testing::LogCapture log;
  ServerThread server;
  const auto run = server.home().keshd_home() / "run";

  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_NE(handle->port(), 0);
  EXPECT_EQ(handle->local_address(), "127.0.0.1:" + std::to_string(handle->port()));

  // The port file ends with a newline; the token file does not, since regex_match below needs the
  // whole text to fit the 43 characters.
  EXPECT_EQ(read_text(run / "keshd.http.port"), std::to_string(handle->port()) + "\n");
  const std::string token = read_text(run / "keshd.http.token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_EQ(mode_of(run / "keshd.http.token"), 0600u);
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_TRUE(handle->token_store().verify_root(token));
  EXPECT_EQ(log.count("http listener ready bind=127.0.0.1:" + std::to_string(handle->port()) +
                      " token_path=" + (run / "keshd.http.token").string() +
                      " port_path=" + (run / "keshd.http.port").string()),
            1);

  // The next start takes the same token: clients that read it keep working.
  server.shutdown(*handle);
  // The stop must leave the token in place, as the second spawn reads it from this file.
  EXPECT_EQ(read_text(run / "keshd.http.token"), token);
  auto again = server.spawn(server.settings());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_text(run / "keshd.http.token"), token);
  EXPECT_TRUE(again->token_store().verify_root(token));
  server.shutdown(*again);
}

// What stands at the token path: a token file is taken (trimmed) and made
// owner-only; what is no token file to read is replaced by a new token, never
// followed or read; a file that holds no token fails the start untouched.
TEST(HttpSpawnTest, TheTokenFileIsTakenReplacedOrRefused) {
  // One thing planted at the token path and its outcome. Exactly one of token and error is set.
  struct Case {
    const char* name;
    // Runs before the spawn. It returns void because the ASSERT macros need that, and a failed one
    // leaves only this function, not the test.
    std::function<void(const fs::path&)> plant;
    // The token the store takes; "new" for a fresh one, null when the start fails.
    const char* token;
    // A "{}" in the text stands for the token file's path.
    const char* error;
  };
  // The closure holds its own copies, because it runs later, when the case's turn comes.
  const auto text = [](std::string content, mode_t mode) {
    return [content, mode](const fs::path& path) { quorval::testing::write_text(path, content, mode); };
  };
  const std::vector<Case> cases = {
      {"an earlier token, readable by others", text("old-token", 0644), "old-token", nullptr},
      {"a token with a line end and blanks", text("  tok-1 \n", 0600), "tok-1", nullptr},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "new", nullptr},
      {"a socket",
       [](const fs::path& path) {
         // Binding a Unix socket creates an entry in the file system, and closing the descriptor
         // leaves that entry behind for the spawn to find.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The zeroed address and the size less one keep the path terminated; the test's path has
         // to fit in that field.
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "new", nullptr},
      {"a dangling link",
       [](const fs::path& path) { fs::create_symlink(path.parent_path() / "nowhere", path); }, "new",
       nullptr},
      {"a file far too large for a token", text(std::string(1 << 20, 'x'), 0600), "new", nullptr},
      {"only white space", text(" \n\t", 0600), nullptr, "token store: token file {} is empty"},
      {"bytes that are not UTF-8", text("\xff\xfe-token", 0600), nullptr,
       "token store: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerThread server;
    const fs::path token_file = server.home().keshd_home() / "run" / "keshd.http.token";
    // The run folder normally comes from the spawn, but the planted entry needs it beforehand.
    fs::create_directories(token_file.parent_path());
    c.plant(token_file);
    // Only a regular file is read here: opening a FIFO that has no writer would block the test.
    // symlink_status looks at the entry itself, so a link is not followed either.
    const std::string before =
        fs::is_regular_file(fs::symlink_status(token_file)) ? read_text(token_file) : "";

    auto handle = server.spawn(server.settings());
    if (c.token == nullptr) {
      ASSERT_FALSE(handle);
      // A text without a placeholder ignores the extra argument, so both kinds of error go through
      // the same call.
      EXPECT_EQ(handle.error(), fmt::format(fmt::runtime(c.error), token_file.string()));
      EXPECT_EQ(read_text(token_file), before) << "a refused token file is left as it is";
      continue;
    }
    ASSERT_TRUE(handle) << handle.error();
    // Looks at the entry itself, so a link still standing there would fail.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(token_file)));
    EXPECT_EQ(mode_of(token_file), 0600u);
    const std::string stored = read_text(token_file);
    if (std::string_view(c.token) == "new") {
      // The message is cut to 64 characters, since the oversized case plants a megabyte.
      EXPECT_TRUE(std::regex_match(stored, std::regex("[A-Za-z0-9_-]{43}"))) << stored.substr(0, 64);
      EXPECT_TRUE(handle->token_store().verify_root(stored));
    } else {
      // Trimming affects only the value in the store: "  tok-1 \n" stays on disk with its blanks
      // while "tok-1" verifies.
      EXPECT_EQ(stored, before) << "a token file is taken, not rewritten";
      EXPECT_TRUE(handle->token_store().verify_root(c.token));
    }
    server.shutdown(*handle);
  }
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
  // The victim's text has 7 characters, so 43 shows a new token rather than the content behind the
  // link.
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
  // The brackets keep the colons of the address apart from the one before the port; the port file
  // holds the bare number.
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
  // The missing parent folders are created, and the one that holds the token is open to its owner
  // only.
  EXPECT_EQ(mode_of(elsewhere), 0700u);
  EXPECT_FALSE(fs::exists(server.home().keshd_home() / "run" / "keshd.http.port"));
  EXPECT_FALSE(fs::exists(server.home().keshd_home() / "run" / "keshd.http.token"));

  server.shutdown(*handle);
  EXPECT_FALSE(fs::exists(elsewhere / "port"));
  EXPECT_TRUE(fs::exists(elsewhere / "token"));
}

TEST(HttpSpawnTest, APortInUseFailsWithTheBindError) {
  ServerThread server;
  // This constructor opens, binds and listens. Port 0 lets the system pick a free port, which
  // stays taken until the test ends.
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
  // The syntax is strict: an address and a port are both needed, names are not resolved, only IPv6
  // goes in brackets, and the port is plain digits up to 65535.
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
  // The inner folder keeps the outer one from being empty, so a simple remove or rename cannot
  // clear the way for a token file.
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
  // The parent of this path is a regular file, so no folder can be created there.
  settings.http.port_file = (blocker / "port").string();

  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(log.count("warning create port_file parent failed: "), 1) << log.text();
  // A real request shows that the listener serves even though its port was not published.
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
  // mint returns the token text together with its record; the text is all a client needs.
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
  // This token is live but lacks the scope, hence 403; the unknown one below is not recognised at
  // all, hence 401.
  EXPECT_EQ(reload(other), 403u);
  EXPECT_EQ(reload("not-a-token"), 401u);
  server.shutdown(*handle);
}

}  // namespace
}  // namespace keshd::http::server
