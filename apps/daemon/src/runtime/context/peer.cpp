/*
 * Asks the kernel who holds the other end of a socket and narrows the answer to a pid when the
 * peer's uid is the expected one. The one-argument overload supplies the effective uid, and a
 * NoCredentials refusal passes up unchanged.
 */
#include "runtime/context/peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace keshd::runtime::context {

std::expected<PeerCredentials, PeerRefusal> peer_credentials(int socket_fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::unexpected(PeerRefusal::NoCredentials);
  }
  // A peer in another pid namespace shows as pid 0: nothing to walk.
  if (credentials.pid <= 0) return std::unexpected(PeerRefusal::NoCredentials);
  return PeerCredentials{static_cast<std::uint32_t>(credentials.pid), credentials.uid, credentials.gid};
}

std::expected<std::uint32_t, PeerRefusal> same_user_peer_pid(int socket_fd, std::uint32_t daemon_uid) {
  auto peer = peer_credentials(socket_fd);
  if (!peer) return std::unexpected(peer.error());
  // Only an equal uid passes, with no exception for root: when daemon_uid is 1000, a peer of uid 0
  // is ForeignUser.
  if (peer->uid != daemon_uid) return std::unexpected(PeerRefusal::ForeignUser);
  return peer->pid;
}

std::expected<std::uint32_t, PeerRefusal> same_user_peer_pid(int socket_fd) {
  return same_user_peer_pid(socket_fd, static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace keshd::runtime::context
