#pragma once

// The runtime-context socket: a Unix stream socket in the run directory on
// which the daemon serves HTTP to processes of its own user.
//
// bind(path): creates the parent directories, removes whatever file is at
// the path (a socket an earlier daemon left), binds, and sets the file's
// mode to 0600; a failure is returned ("... (os error N)").
//
// spawn(listener, state): starts the accept task and returns its handle
// with the stop sender. Each accepted connection gets its `UnixPeer`; a
// peer that is not the daemon's own user (or whose credentials cannot be
// read) is closed unanswered, since the file mode alone does not keep root
// or a descriptor passed on out. Every other request is answered by the
// runtime-context router (no API token, no CORS, no rate limit). Sending on
// the stop sender, or dropping it, stops accepting and removes the socket
// file when it is still the one this listener bound; connections already
// accepted are served until their peers close them or their limits end them.
//
// The limits (`SocketLimits`): at most `max_connections` connections at
// once, one accepted beyond them closed at once (warning "runtime-context
// socket connection limit reached; closing new connections"); a connection
// that waits longer than `idle_timeout` for its next request is closed, and
// one request (and its answer) must pass within `request_deadline`. A failed
// accept logs "runtime-context socket accept failed" (field error), and the
// next accept waits a moment (core/listener/accept_pause.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/listener/connection_cap.hpp"
#include "http/routes/router.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::runtime_context_unix {

// The peer credentials of one accepted connection.
struct UnixPeer {
  std::optional<std::int32_t> pid;  // absent when unreadable or negative
  std::optional<std::uint32_t> uid;  // absent when unreadable

  // SO_PEERCRED of a connected Unix socket; both absent when it fails.
  static UnixPeer from_native(int socket_fd);

  bool operator==(const UnixPeer&) const = default;
};

// Only a peer known to run as `daemon_uid` is served.
bool peer_allowed(const UnixPeer& peer, std::uint32_t daemon_uid);

struct Shared;

// A bound socket, not yet accepting.
class BoundListener {
 public:
  explicit BoundListener(std::shared_ptr<Shared> shared);
  BoundListener(BoundListener&&) noexcept;
  BoundListener& operator=(BoundListener&&) noexcept;
  ~BoundListener();

  const std::filesystem::path& path() const;
  // For spawn: the listener's state, leaving this empty.
  std::shared_ptr<Shared> release() &&;

 private:
  std::shared_ptr<Shared> shared_;
};

std::expected<BoundListener, std::string> bind(const boost::asio::any_io_executor& executor,
                                               const std::filesystem::path& path);

// One-shot: send() or the destructor asks the accept task to stop.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<Shared> shared);
  StopSender(StopSender&&) noexcept;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

  void send();

 private:
  std::shared_ptr<Shared> shared_;
};

// Waits for the accept task's end.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<Shared> shared);
  // Returns once the accept task has ended (the socket file removed).
  boost::asio::awaitable<void> wait() const;
  bool finished() const;

 private:
  std::shared_ptr<Shared> shared_;
};

struct Spawned {
  TaskHandle task;
  StopSender stop;
};

struct SocketLimits {
  std::size_t max_connections = core::listener::kDefaultConnectionLimit;
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // From the first byte of a request to its last; again for the answer.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(30)};
};

// `allowed_uid` is the daemon's own effective user unless a test says
// otherwise.
Spawned spawn(BoundListener listener, state::HttpState state,
              std::optional<std::uint32_t> allowed_uid = std::nullopt, SocketLimits limits = {});

// The routes of the socket; none of them exists in this daemon yet, so
// every request gets the router's not-found answer.
std::shared_ptr<const routes::Router> build_router(state::HttpState state);

}  // namespace keshd::http::runtime_context_unix
