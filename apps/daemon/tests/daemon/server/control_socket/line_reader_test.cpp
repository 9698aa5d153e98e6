// The line reader's memory: its buffer grows with the bytes that came,
// gives back what a large line took, and a large request holds one of the
// shared permits until it has been taken apart.

#include "daemon/server/control_socket/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <chrono>
#include <string>

#include "daemon/server/control_socket/socket_fixture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::drive_until;
using testing::send_all;

class LineReaderTest : public ::testing::Test {
 protected:
  LineReaderTest() { asio::local::connect_pair(daemon_side_, client_side_); }

  LineReader reader(core::sync::AsyncLock permits = core::sync::AsyncLock()) {
    return LineReader(daemon_side_, std::size_t{64} << 20,
                      std::chrono::steady_clock::now() + std::chrono::seconds(30), std::move(permits));
  }
  int client() { return client_side_.native_handle(); }

  asio::io_context io_;
  LineReader::Socket daemon_side_{io_};
  LineReader::Socket client_side_{io_};
};

TEST_F(LineReaderTest, AWaitingReadHoldsOnlyTheBytesThatCame) {
  LineReader lines = reader();
  send_all(client(), "chan");
  auto line = keshd::testing::spawn(io_, lines.read_line());
  // Parked in its wait for the rest of the line.
  drive_until(
      io_, [] { return false; }, std::chrono::milliseconds(100));
  ASSERT_FALSE(line->done());
  EXPECT_LT(lines.buffer_capacity(), 1024u);
  send_all(client(), "nel-status\n");
  auto read = drive(io_, line);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "channel-status\n");
}

// The large line and the next one arrive together (the write fits in the
// socket's buffer), so the next one stays behind in the reader's buffer.
TEST_F(LineReaderTest, ALargeLineGivesItsMemoryBackOnceTakenOut) {
  LineReader lines = reader();
  const std::string large(96 * 1024, 'x');
  send_all(client(), large + "\nnext\n");
  auto first = drive(io_, keshd::testing::spawn(io_, lines.read_line()));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, large + "\n");
  EXPECT_LT(lines.buffer_capacity(), 1024u);
  auto second = drive(io_, keshd::testing::spawn(io_, lines.read_line()));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, "next\n");
}

TEST_F(LineReaderTest, ALargeRequestHoldsItsPermitUntilItIsFinished) {
  const core::sync::AsyncLock permits(1);
  LineReader small = reader(permits);
  send_all(client(), std::string(1000, 's') + "\n");
  ASSERT_TRUE(drive(io_, keshd::testing::spawn(io_, small.read_line())));
  EXPECT_FALSE(permits.is_locked()) << "a small request took a permit";

  LineReader large = reader(permits);
  send_all(client(), std::string(kSmallRequestBytes + 1000, 'l') + "\n");
  ASSERT_TRUE(drive(io_, keshd::testing::spawn(io_, large.read_line())));
  EXPECT_TRUE(permits.is_locked());
  large.finish_request();
  EXPECT_FALSE(permits.is_locked());
}

}  // namespace
}  // namespace keshd::daemon::server::control_socket
