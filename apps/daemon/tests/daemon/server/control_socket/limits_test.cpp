// The control socket's guards for the daemon's descriptors and memory: a cap
// on the connections served at once, a pause after a failed accept, and a
// bound on the large requests read at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/control_socket/socket_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/starved_accept.hpp"

namespace keshd::daemon::server::control_socket::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kResolve = R"({"cmd":"resolve-reply-token","reply_token":"t"})"
                                      "\n";
constexpr std::string_view kResolved = R"({"ok":true,"channel":"discord","to":"t"})"
                                       "\n";

TEST_F(ControlSocketTest, ConnectionsOverTheCapAreClosedAtOnceAndTheOthersStayServed) {
  keshd::testing::LogCapture logs;
  ConnectionOptions options = test_options();
  options.max_connections = 4;
  start(std::move(options));

  // Four clients wait for the loop's replies: they hold every slot.
  std::vector<quorval::fileio::UniqueFd> held;
  std::vector<SockCommand> waiting;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_to(socket_path()));
    send_all(held.back().get(), "channel-status\n");
    waiting.push_back(next_command());
  }
  // Each one more is closed at once, unread; one that were served would wait
  // for its request past the client's read timeout.
  for (int i = 0; i < 12; ++i) {
    auto extra = connect_to(socket_path());
    const Answer answer = read_to_end(extra.get());
    EXPECT_FALSE(answer.timed_out) << i;
    EXPECT_EQ(answer.text, "") << i;
  }
  EXPECT_TRUE(queue_empty());
  EXPECT_EQ(
      logs.count("warning keshd.sock: connection limit reached; closing new connections limit=4 refused=1"),
      1)
      << logs.text();

  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(reply_of(waiting[i])->send("reply " + std::to_string(i)));
    EXPECT_EQ(read_to_end(held[i].get()).text, "reply " + std::to_string(i) + "\n");
  }
  // Their slots free as their tasks end.
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    served = exchange(socket_path(), kResolve).text == kResolved;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// Sends what the socket takes without waiting; stops once it has taken
// nothing for a second (the daemon reads no more).
std::size_t push_until_stalled(int fd, std::string_view bytes) {
  std::size_t pushed = 0;
  while (pushed < bytes.size()) {
    const std::size_t piece = std::min<std::size_t>(64 * 1024, bytes.size() - pushed);
    const ssize_t n = ::send(fd, bytes.data() + pushed, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pushed += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 1000) == 0) break;
  }
  return pushed;
}

std::size_t unknown_line_size(const SockCommand& command) {
  const auto* unknown = std::get_if<command::Unknown>(&command);
  return unknown ? unknown->line.size() : 0;
}

// With one permit, a second large request waits with its reading (its
// client's sending stalls) until the first has become its command.
TEST_F(ControlSocketTest, LargeRequestsBeyondTheBudgetWaitWithTheirReading) {
  ConnectionOptions options = test_options();
  options.large_requests_at_once = 1;
  start(std::move(options));

  auto first = connect_to(socket_path());
  const std::string first_line(std::size_t{1} << 20, 'a');
  // Written whole only once the daemon has read most of it: past 64 KiB,
  // so the first request holds the permit.
  send_all(first.get(), first_line);

  auto second = connect_to(socket_path());
  const std::string second_line(std::size_t{8} << 20, 'b');
  const std::size_t pushed = push_until_stalled(second.get(), second_line);
  EXPECT_LT(pushed, std::size_t{4} << 20) << "the second request was read on without the permit";

  send_all(first.get(), "\n");
  ::shutdown(first.get(), SHUT_WR);
  EXPECT_EQ(unknown_line_size(next_command()), first_line.size());

  // The permit is back: the second reads on to its end.
  send_all(second.get(), std::string_view(second_line).substr(pushed));
  send_all(second.get(), "\n");
  ::shutdown(second.get(), SHUT_WR);
  EXPECT_EQ(unknown_line_size(next_command()), second_line.size());
}

// Out of descriptors, accept fails for as long as they stay out: the
// listener waits between attempts instead of spinning on them, and serves
// the waiting client once descriptors are back.
TEST(ControlSocketLimitsTest, AFailingAcceptIsRetriedAfterAPauseAndRecovers) {
  if (keshd::testing::kSanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  quorval::testing::TempHome home;
  const std::filesystem::path path = home.keshd_home() / "run" / "keshd.sock";
  std::optional<CommandReceiver> receiver;
  std::optional<quorval::fileio::UniqueFd> client;
  const auto result = keshd::testing::run_starved_accept(
      [&](boost::asio::io_context& io) {
        auto [sender, queue] = command_queue();
        receiver.emplace(std::move(queue));
        spawn_sock_listener(io.get_executor(), path, std::move(sender), test_options());
        client.emplace(connect_to(path));
        send_all(client->get(), kResolve);
        return client->get();
      },
      "keshd.sock: accept error: ", 1s);
  keshd::testing::expect_paced_and_recovered(result);
}

}  // namespace
}  // namespace keshd::daemon::server::control_socket::testing
