#pragma once

// Who is on the other end of a connected Unix socket, as the kernel reports
// it when the peer connected (SO_PEERCRED). Only a peer running as this
// daemon's own (effective) user is taken for a possible agent process: the
// agent hosts the pool starts run as the daemon's user, and a process of
// another user must never reach the ancestry proof at all.

#include <cstdint>
#include <expected>

namespace keshd::runtime::context {

struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool operator==(const PeerCredentials&) const = default;
};

enum class PeerRefusal {
  NoCredentials,  // not a connected Unix socket, or the kernel gave no pid
  ForeignUser,    // the peer runs as another user
};

std::expected<PeerCredentials, PeerRefusal> peer_credentials(int socket_fd);

// The peer's pid when it runs as `daemon_uid`.
std::expected<std::uint32_t, PeerRefusal> same_user_peer_pid(int socket_fd, std::uint32_t daemon_uid);

// The same against this process's effective user.
std::expected<std::uint32_t, PeerRefusal> same_user_peer_pid(int socket_fd);

}  // namespace keshd::runtime::context
