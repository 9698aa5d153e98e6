// The socket peer's identity: the kernel's pid and user of a real Unix
// socket peer, a peer of another user refused before any ancestry walk, and
// the proof over a socket from a registered host.

#include "runtime/context/peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "quorval/fileio/unique_fd.hpp"
#include "runtime/context/service.hpp"
#include "runtime/proc_tree.hpp"

namespace keshd::runtime::context {
namespace {

using quorval::fileio::UniqueFd;

struct SocketPair {
  UniqueFd a;
  UniqueFd b;
};

SocketPair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::uint32_t self_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

TEST(PeerCredentials, NameThePeerProcessAndItsUser) {
  const SocketPair pair = socket_pair();
  const auto peer = peer_credentials(pair.a.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, self_pid());
  EXPECT_EQ(peer->uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(same_user_peer_pid(pair.a.get()), self_pid());
}

TEST(PeerCredentials, APeerOfAnotherUserIsRefused) {
  const SocketPair pair = socket_pair();
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  EXPECT_EQ(same_user_peer_pid(pair.a.get(), uid + 1).error(), PeerRefusal::ForeignUser);
}

TEST(PeerCredentials, ADescriptorThatIsNoSocketHasNoPeer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd read_end(fds[0]);
  const UniqueFd write_end(fds[1]);
  EXPECT_EQ(peer_credentials(read_end.get()).error(), PeerRefusal::NoCredentials);
  EXPECT_EQ(peer_credentials(-1).error(), PeerRefusal::NoCredentials);
}

TEST(SocketPeerProof, AProcessOfARegisteredHostPasses) {
  RuntimeContextService service;
  service.register_host_process(self_pid(), "pi-g", proc_tree::process_info(self_pid())->start_time);
  const SocketPair pair = socket_pair();
  EXPECT_EQ(service.host_for_socket_peer(pair.a.get()), (PeerHostMatch{"pi", "pi-g", self_pid()}));
}

TEST(SocketPeerProof, AnUnregisteredPeerIsNotAnAgentHost) {
  RuntimeContextService service;
  const SocketPair pair = socket_pair();
  EXPECT_EQ(service.host_for_socket_peer(pair.a.get()).error().kind,
            RuntimeContextErrorKind::CallerNotAnAgentHost);
}

// A real connection from a process of another user, whose ancestry would
// otherwise pass: this process is registered as its host.
TEST(SocketPeerProof, APeerOfAnotherUserIsRefusedEvenBelowARegisteredHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kNobody = 65534;

  char dir_template[] = "/tmp/rtctx-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const std::string path = (dir / "s.sock").string();

  const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only async-signal-safe calls: this is a fork of a threaded program.
    ::close(hold[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    char byte;
    (void)::read(hold[0], &byte, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(hold[0]);
  UniqueFd release(hold[1]);

  // A child that could not connect must not leave accept waiting forever.
  pollfd ready{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the other user's process never connected";
  const UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(connection.get(), 0);

  RuntimeContextService service;
  service.register_host_process(self_pid(), "pi-g", proc_tree::process_info(self_pid())->start_time);
  const auto peer = peer_credentials(connection.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, kNobody);
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(child));
  // By ancestry alone the peer would pass.
  EXPECT_TRUE(service.host_for_peer_pid(peer->pid));
  EXPECT_EQ(service.host_for_socket_peer(connection.get()).error().kind,
            RuntimeContextErrorKind::CallerNotAnAgentHost);

  release.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keshd::runtime::context
