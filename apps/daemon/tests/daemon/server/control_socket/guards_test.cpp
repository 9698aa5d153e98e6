// The guards of the control socket: only the daemon's own user is served,
// request reads are bounded in size and time, and a reply wait ends when its
// client has gone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "daemon/server/control_socket/socket_fixture.hpp"
#include "fakes/log_capture.hpp"

namespace keshd::daemon::server::control_socket::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ControlSocketTest, PeerOfAnotherUserIsRefusedUnread) {
  keshd::testing::LogCapture logs;
  ConnectionOptions options = test_options();
  options.allowed_uid = ::geteuid() + 1;
  start(std::move(options));
  const Answer answer = exchange(socket_path(), "shutdown\n");
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.text, "");
  EXPECT_TRUE(queue_empty());
  EXPECT_EQ(logs.count("warning keshd.sock: refused connection from another user peer_uid=" +
                       std::to_string(::geteuid())),
            1)
      << logs.text();
}

struct LimitCase {
  const char* name;
  std::string request;
  std::string warning;  // empty: the request is served
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class LineLimitTest : public ControlSocketTest, public ::testing::WithParamInterface<LimitCase> {};

// With a 64-byte cap, a line of 64 bytes is served and one of 65 closes the
// connection, the client keeping its side open (only the cap ends it).
TEST_P(LineLimitTest, LongLinesAreRefused) {
  const LimitCase& row = GetParam();
  keshd::testing::LogCapture logs;
  ConnectionOptions options = test_options();
  options.max_line_bytes = 64;
  start(std::move(options));
  const Answer answer = exchange(socket_path(), row.request, /*keep_open=*/true);
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.text, "");
  if (row.warning.empty()) {
    EXPECT_TRUE(std::holds_alternative<command::Unknown>(next_command()));
  } else {
    EXPECT_TRUE(queue_empty());
    EXPECT_EQ(logs.count("warning " + row.warning), 1) << logs.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineLimitTest,
    ::testing::Values(LimitCase{"at_cap", std::string(64, 'x') + "\n", ""},
                      LimitCase{"over_cap", std::string(65, 'x') + "\n",
                                "keshd.sock: read_line failed: request line over 64 bytes"},
                      LimitCase{"over_cap_without_line_feed", std::string(100000, 'x'),
                                "keshd.sock: read_line failed: request line over 64 bytes"},
                      LimitCase{"json_over_cap",
                                R"({"cmd":"mcp-send","pad":")" + std::string(100, 'p') + "\"}\n",
                                "keshd.sock: read_line failed: request line over 64 bytes"},
                      LimitCase{"argument_over_cap", "gateway-model\n" + std::string(65, 'm') + "\n",
                                "keshd.sock: gateway-model missing model"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilenceCase {
  const char* name;
  std::string request;
  std::string warning;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name;
}

class SilenceTest : public ControlSocketTest, public ::testing::WithParamInterface<SilenceCase> {};

// A client that stays connected without finishing its request is closed
// when the time for the request has passed.
TEST_P(SilenceTest, SilentClientIsClosed) {
  const SilenceCase& row = GetParam();
  keshd::testing::LogCapture logs;
  ConnectionOptions options = test_options();
  options.request_time_limit = 150ms;
  start(std::move(options));
  const Answer answer = exchange(socket_path(), row.request, /*keep_open=*/true);
  EXPECT_FALSE(answer.timed_out) << "the daemon kept the silent connection open";
  EXPECT_EQ(answer.text, "");
  EXPECT_TRUE(queue_empty());
  EXPECT_EQ(logs.count("warning " + row.warning), 1) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SilenceTest,
    ::testing::Values(SilenceCase{"nothing", "", "keshd.sock: read_line failed: no complete request in time"},
                      SilenceCase{"half_a_line", "channel-st",
                                  "keshd.sock: read_line failed: no complete request in time"},
                      SilenceCase{"missing_argument", "channel-save\ndiscord\n",
                                  "keshd.sock: channel-save missing config json"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that hangs up while the loop works ends the wait: the loop finds
// the reply's receiver gone.
TEST_F(ControlSocketTest, ReplyWaitEndsWhenClientHangsUp) {
  start();
  {
    auto client = connect_to(socket_path());
    send_all(client.get(), "channel-status\n");
    SockCommand command = next_command();
    TextReply* reply = reply_of(command);
    client.reset();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!reply->is_closed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(reply->is_closed());
  }
}

// A client that only ends its sending direction still waits for its answer.
TEST_F(ControlSocketTest, HalfClosedClientStillGetsItsReply) {
  start();
  auto client = connect_to(socket_path());
  send_all(client.get(), "channel-status\n");
  ::shutdown(client.get(), SHUT_WR);
  SockCommand command = next_command();
  std::this_thread::sleep_for(60ms);  // many hang-up checks
  TextReply* reply = reply_of(command);
  EXPECT_FALSE(reply->is_closed());
  EXPECT_TRUE(reply->send("late"));
  EXPECT_EQ(read_to_end(client.get()).text, "late\n");
}

}  // namespace
}  // namespace keshd::daemon::server::control_socket::testing
