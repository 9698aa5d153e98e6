/*
 * Starts a real listener on a Unix socket path and checks what is left there: the modes of folder
 * and socket, what becomes of something already at the path, and what is logged. Each test first
 * puts the path, the umask and the log capture in place, then calls start(). The checks follow at
 * once without waiting, so they rely on the bind having been tried by the time start() returns.
 * Tests that need a working socket also send one request through exchange().
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "daemon/server/control_socket/socket_fixture.hpp"
#include "fakes/log_capture.hpp"

namespace keshd::daemon::server::control_socket::testing {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would be measured itself, not its target. The mask drops the file type
// but keeps setuid, setgid and sticky, so a stray special bit fails the comparison too.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Restores the file-creation mask it replaced.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, which is the one to restore. The mask belongs to the
  // whole process, listener thread included, so keep the scope tight around start().
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ControlSocketTest, FolderAndSocketAreOwnerOnlyUnderAnOpenUmask) {
  ASSERT_FALSE(fs::exists(socket_path().parent_path()));
  {
    // Mask 0 removes no bits, so 0700 and 0600 can't come from the environment; the listener has
    // to bring them about itself.
    ScopedUmask open(0);
    start();
  }
  EXPECT_EQ(mode_of(socket_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket_path()), 0600u);
  EXPECT_EQ(fs::symlink_status(socket_path()).type(), fs::file_type::socket);
}

TEST_F(ControlSocketTest, SocketIsUsableUnderANarrowUmask) {
  // The folder is made before the mask narrows: created under 0277 it would lack owner write, and
  // no socket could be added to it.
  fs::create_directories(socket_path().parent_path());
  fs::permissions(socket_path().parent_path(), fs::perms::owner_all);
  {
    // 0277 takes away owner write: 0777 becomes 0500. Connecting to a Unix socket needs write
    // permission on it, so the exchange below shows that the mode was repaired.
    ScopedUmask narrow(0277);
    start();
  }
  EXPECT_EQ(mode_of(socket_path()), 0600u);
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token","reply_token":"a"})").text,
            R"({"ok":true,"channel":"discord","to":"a"})"
            "\n");
}

TEST_F(ControlSocketTest, StaleSocketFileIsReplaced) {
  fs::create_directories(socket_path().parent_path());
  {
    quorval::fileio::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    // bind() creates the file and closing the descriptor does not remove it, so after this block a
    // socket file remains that nobody serves.
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_EQ(fs::symlink_status(socket_path()).type(), fs::file_type::socket);
  start();
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token"})").text,
            R"({"ok":false,"error":"missing reply_token"})"
            "\n");
}

enum class Occupant { File, Folder, Link };

// The occupant's name, for test names and failure messages.
void PrintTo(Occupant occupant, std::ostream* os) {
  switch (occupant) {
    case Occupant::File:
      *os << "file";
      return;
    case Occupant::Folder:
      *os << "folder";
      return;
    case Occupant::Link:
      *os << "link";
      return;
  }
}

class OccupiedPathTest : public ControlSocketTest, public ::testing::WithParamInterface<Occupant> {};

// Whatever is at the path and is not a socket stays; there is no socket.
TEST_P(OccupiedPathTest, NonSocketIsLeftAlone) {
  keshd::testing::LogCapture logs;
  const fs::path path = socket_path();
  fs::create_directories(path.parent_path());
  // Made for every occupant, though only the link points here; for the link it shows that nothing
  // was written or deleted through it.
  const fs::path target = home_.home() / "precious.txt";
  std::ofstream(target) << "keep me";
  switch (GetParam()) {
    case Occupant::File:
      std::ofstream(path) << "keep me";
      break;
    case Occupant::Folder:
      fs::create_directory(path);
      break;
    case Occupant::Link:
      fs::create_symlink(target, path);
      break;
  }
  // symlink_status does not follow links, so a link replaced by its target's type would be
  // noticed.
  const auto type_before = fs::symlink_status(path).type();
  start();
  EXPECT_EQ(fs::symlink_status(path).type(), type_before);
  EXPECT_EQ(read_file(target), "keep me");
  if (GetParam() == Occupant::File) {
    EXPECT_EQ(read_file(path), "keep me");
  }
  // bind() refuses any name that exists, whatever its type, so all three occupants give the same
  // line; 98 is EADDRINUSE on Linux.
  EXPECT_EQ(
      logs.count("error keshd.sock: bind " + path.string() + " failed: Address already in use (os error 98)"),
      1)
      << logs.text();
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedPathTest,
                         ::testing::Values(Occupant::File, Occupant::Folder, Occupant::Link),
                         ::testing::PrintToStringParamName());

TEST_F(ControlSocketTest, ParentThatIsAFileMeansNoSocket) {
  keshd::testing::LogCapture logs;
  fs::create_directories(home_.home());
  const fs::path blocker = home_.home() / "blocker";
  std::ofstream(blocker) << "x";
  start_at(blocker / "keshd.sock");
  EXPECT_FALSE(fs::exists(blocker / "keshd.sock"));
  // The expected text stops before the system's own reason.
  EXPECT_EQ(logs.count("error keshd.sock: failed to create parent dir " + blocker.string() + ": "), 1)
      << logs.text();
}

TEST_F(ControlSocketTest, ListeningIsLogged) {
  keshd::testing::LogCapture logs;
  start();
  EXPECT_EQ(logs.count("info keshd.sock: listening on " + socket_path().string()), 1) << logs.text();
}

}  // namespace
}  // namespace keshd::daemon::server::control_socket::testing
