/*
 * Checks send_control against a real Unix socket: a command arrives as one line followed by the
 * end of the stream, and a path that cannot be reached comes back as an error code. A small
 * listener plays the daemon's side in the same thread.
 */
#include "daemon/control_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quorval/fileio/unique_fd.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

// A listening Unix socket that hands over what one connection sent.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, and the copy stops one byte short of the array, so the path stays null-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 1), 0);
  }

  std::string receive() const {
    quorval::fileio::UniqueFd peer(::accept(fd_.get(), nullptr, nullptr));
    std::string text;
    char buffer[256];
    // A single read may return only part of the text, so it goes on until the peer closes (0) or a
    // read fails (-1).
    for (ssize_t n; (n = ::read(peer.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    return text;
  }

 private:
  quorval::fileio::UniqueFd fd_;
};

TEST(SendControlTest, WritesOneLineAndHangsUp) {
  quorval::testing::TempHome home;
  const auto path = home.home() / "keshd.sock";
  Listener listener(path);
  // Does not block although nobody has accepted yet: the kernel queues the connection on the
  // listening socket and holds the bytes until receive() runs.
  ASSERT_TRUE(send_control(path, "channel-reload").has_value());
  // receive() reads to the end, so it returns only because the sender closed.
  EXPECT_EQ(listener.receive(), "channel-reload\n");
}

TEST(SendControlTest, NoDaemonListeningIsAnError) {
  quorval::testing::TempHome home;
  // The temporary home exists but the socket file in it was never made, hence "no such file" and
  // not "connection refused".
  auto sent = send_control(home.home() / "keshd.sock", "channel-reload");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), std::errc::no_such_file_or_directory);
}

// The path is 1 + 200 + 11 = 212 characters, more than the 108 bytes Linux allows in a socket
// address. It must be refused, since a shortened path would name a different socket.
TEST(SendControlTest, OverlongPathIsAnError) {
  auto sent = send_control("/" + std::string(200, 'x') + "/keshd.sock", "shutdown");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), std::errc::filename_too_long);
}

}  // namespace
}  // namespace keshd::daemon
