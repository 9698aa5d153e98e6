/*
 * Serves HTTP over a Unix socket to processes of one user. bind prepares the socket and its file,
 * and spawn takes that state over and starts accept_loop on a strand, which checks each peer and
 * the connection cap before it starts a serve_connection coroutine. One Shared object links the
 * listener, the accept task, the StopSender and the TaskHandle. Stopping is posted to the strand
 * and closes the acceptor, which ends the loop; the loop then removes the socket file and wakes
 * the waiters through finish. Connections hold no reference to Shared, so they run on after that.
 */
#include "http/runtime_context_unix/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <limits>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/listener/accept_pause.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/server/wire_request.hpp"

namespace keshd::http::runtime_context_unix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using Stream = asio::local::stream_protocol;
using core::listener::ConnectionCap;

namespace {

// Makes asynchronous calls return their error code in a tuple instead of throwing, so timeouts and
// closed peers are handled as ordinary results.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "keshd::http::runtime_context_unix";
constexpr std::size_t kReadChunk = 4096;

std::string error_text(const boost::system::error_code& error) {
  // Generic codes are recast to the system category with the same number, so both kinds get the
  // same operating system error text.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    return os_error_text(std::error_code(error.value(), std::system_category()));
  return error.message();
}

// Device and inode together name one file, whatever its path. lstat does not follow a symbolic
// link, so a link put at the path is not taken for the socket it points to.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

}  // namespace

// State that outlives any single handle, as each holds it by shared_ptr. The acceptor and the
// timer are built on the strand, so their completions run there, one at a time.
struct Shared {
  Shared(asio::strand<asio::any_io_executor> strand) : strand(strand), acceptor(strand), done(strand) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  asio::strand<asio::any_io_executor> strand;
  Stream::acceptor acceptor;
  fs::path path;
  std::optional<std::pair<dev_t, ino_t>> identity;
  // Touched only on the strand.
  bool stopping = false;
  // Atomic because TaskHandle::finished reads it from whatever thread calls it, without going
  // through the strand.
  std::atomic<bool> finished = false;
  // Used as an event, not a clock: its expiry is the far end of time, so a wait ends when finish
  // cancels it.
  asio::steady_timer done;

  void close_acceptor() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

// When the credentials cannot be read the result is empty, and peer_allowed refuses a peer without
// a uid. A failure here therefore closes the connection and does not let it in.
UnixPeer UnixPeer::from_native(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return {};
  UnixPeer peer;
  peer.uid = credentials.uid;
  if (credentials.pid >= 0) peer.pid = credentials.pid;
  return peer;
}

// The uid must be present and equal. With a daemon uid of 1000, a peer of uid 0 is refused just
// like one of uid 1001.
bool peer_allowed(const UnixPeer& peer, std::uint32_t daemon_uid) {
  return peer.uid && *peer.uid == daemon_uid;
}

BoundListener::BoundListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
BoundListener::BoundListener(BoundListener&&) noexcept = default;
BoundListener& BoundListener::operator=(BoundListener&&) noexcept = default;
// Closes the socket only if spawn has not taken the state; after release() shared_ is null and the
// running accept task keeps its acceptor.
BoundListener::~BoundListener() {
  if (shared_) shared_->close_acceptor();
}
const fs::path& BoundListener::path() const { return shared_->path; }
std::shared_ptr<Shared> BoundListener::release() && { return std::exchange(shared_, nullptr); }

std::expected<BoundListener, std::string> bind(const asio::any_io_executor& executor, const fs::path& path) {
  std::error_code fs_error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), fs_error);
    if (fs_error) return std::unexpected(os_error_text(fs_error));
  }
  // A socket left by an earlier daemon is replaced.
  (void)::unlink(path.c_str());
  auto shared = std::make_shared<Shared>(asio::make_strand(executor));
  shared->path = path;
  boost::system::error_code error;
  shared->acceptor.open(Stream(), error);
  if (!error) shared->acceptor.bind(Stream::endpoint(path.string()), error);
  if (!error) shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    shared->close_acceptor();
    return std::unexpected(error_text(error));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    // errno is saved before the acceptor is closed, since the close may make system calls that
    // overwrite it.
    const std::error_code chmod_error(errno, std::system_category());
    shared->close_acceptor();
    return std::unexpected(os_error_text(chmod_error));
  }
  // Recorded once the file exists, so that accept_loop can later tell this socket's file from one
  // that replaced it at the same path.
  shared->identity = file_identity(path);
  return BoundListener(std::move(shared));
}

StopSender::StopSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
StopSender::StopSender(StopSender&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
// The listener this sender already controls is told to stop before the other's is taken over, just
// as if this sender had been destroyed. The source is left null, so its own destructor sends
// nothing.
StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    send();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}
StopSender::~StopSender() { send(); }

void StopSender::send() {
  // Emptying shared_ first makes sending one-shot: a second send(), or the destructor after it,
  // finds null and returns.
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return;
  // Posted because `stopping` is a plain bool and the acceptor is not to be used from two threads
  // at once. The flag is set before the close, so the accept that the close aborts is read as a
  // stop and not as an error.
  asio::post(shared->strand, [shared] {
    shared->stopping = true;
    shared->close_acceptor();
  });
}

TaskHandle::TaskHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

namespace {

// Runs on the strand, where the timer and the flag are touched.
asio::awaitable<void> wait_on_strand(std::shared_ptr<Shared> shared) {
  while (!shared->finished) (void)co_await shared->done.async_wait(kUseTuple);
}

// Sets the flag along with the cancel, because a woken waiter checks it again and would go back to
// waiting if it were still false. A waiter that comes later sees the flag and returns without
// touching the timer.
void finish(Shared& shared) {
  shared.close_acceptor();
  shared.finished = true;
  shared.done.cancel();
}

}  // namespace

asio::awaitable<void> TaskHandle::wait() const {
  // The wait is spawned onto the strand because the caller may run on another executor, while the
  // timer must be touched only there.
  co_await asio::co_spawn(shared_->strand, wait_on_strand(shared_), asio::use_awaitable);
}

bool TaskHandle::finished() const { return shared_->finished; }

namespace {

void log_connection_error(const boost::system::error_code& error) {
  log::debug(kLogTarget, "runtime-context socket connection ended with error",
             {{"error", error_text(error)}});
}

// HTTP/1.1 until the peer closes, the connection idles past its limit or a
// request (or its answer) misses its deadline. `slot` is the connection's
// place under the listener's cap, freed when the connection ends.
asio::awaitable<void> serve_connection(Stream::socket socket, std::shared_ptr<const routes::Router> router,
                                       std::uint64_t body_limit, SocketLimits limits,
                                       [[maybe_unused]] ConnectionCap::Slot slot) {
  beast::basic_stream<Stream> stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // Bytes left over from the last read mean that the next request has already begun, so the idle
    // wait is skipped. Otherwise this waits for its first bytes under the idle limit, 60 s by
    // default.
    if (buffer.size() == 0) {
      stream.expires_after(limits.idle_timeout);
      auto [idle_error, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kUseTuple);
      if (idle_error) {
        // A peer that closes, or stays silent, between requests ends no request.
        if (idle_error != asio::error::eof && idle_error != beast::error::timeout)
          log_connection_error(idle_error);
        break;
      }
      buffer.commit(n);
    }
    // Replaces the idle limit with the request's own, 30 s by default, which covers the rest of
    // the header and the body together. A peer that sends slowly does not extend it.
    stream.expires_after(limits.request_deadline);
    // A parser holds one message, so each request gets a new one, while the buffer is kept because
    // it may hold the start of the next request.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    auto [read_error, read] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
    if (read_error) {
      if (read_error != bhttp::error::end_of_stream && read_error != asio::error::eof)
        log_connection_error(read_error);
      break;
    }
    // The route takes as long as it takes; only the peer's side is timed.
    stream.expires_never();
    const auto& wire = parser.get();
    const bool keep_alive = wire.keep_alive();
    http::Response answer = co_await router->serve(server::to_request(wire));
    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status), wire.version());
    for (auto& [name, value] : answer.headers)
      response.set(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    // Sets the length fields from the body, so it must come after the body is assigned; the peer
    // needs them to find the end of the answer on a connection that stays open.
    response.prepare_payload();
    stream.expires_after(limits.request_deadline);
    auto [write_error, written] = co_await bhttp::async_write(stream, response, kUseTuple);
    if (write_error) {
      log_connection_error(write_error);
      break;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(Stream::socket::shutdown_both, ignored);
  stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<const routes::Router> router,
                                  std::uint32_t allowed_uid, std::uint64_t body_limit, SocketLimits limits) {
  const ConnectionCap cap(limits.max_connections, std::string(kLogTarget),
                          "runtime-context socket connection limit reached; closing new connections");
  while (!shared->stopping) {
    // The socket uses the executor beneath the strand, so connections do not queue behind the
    // accept loop or behind each other.
    Stream::socket socket(shared->strand.get_inner_executor());
    auto [error] = co_await shared->acceptor.async_accept(socket, kUseTuple);
    if (shared->stopping) break;
    if (error) {
      log::warn(kLogTarget, "runtime-context socket accept failed", {{"error", error_text(error)}});
      // A lasting error, such as having no file descriptors left, would otherwise make this loop
      // spin and flood the log.
      co_await core::listener::pause_after_accept_error();
      continue;
    }
    const UnixPeer peer = UnixPeer::from_native(socket.native_handle());
    if (!peer_allowed(peer, allowed_uid)) {
      log::warn(kLogTarget, "runtime-context socket peer refused",
                {{"peer_uid", peer.uid ? std::to_string(*peer.uid) : std::string("unknown")}});
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Taken after the peer check, so refused peers use up no place under the cap. The slot moves
    // into the coroutine and is given back when that ends.
    auto slot = cap.try_take();
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_connection(std::move(socket), router, body_limit, limits, std::move(*slot)),
                   asio::detached);
  }
  // A socket a newer listener bound at the same path stays.
  if (shared->identity && file_identity(shared->path) == shared->identity) (void)::unlink(shared->path.c_str());
  // Comes after the unlink, so whoever wakes from TaskHandle::wait finds the file already dealt
  // with.
  finish(*shared);
}

}  // namespace

std::shared_ptr<const routes::Router> build_router(state::HttpState state) {
  return std::make_shared<const routes::Router>(std::move(state));
}

Spawned spawn(BoundListener listener, state::HttpState state, std::optional<std::uint32_t> allowed_uid,
              SocketLimits limits) {
  std::shared_ptr<Shared> shared = std::move(listener).release();
  // Read before `state` is moved into the router below. Without a config the limit is the largest
  // 64-bit value, which in effect is none.
  const std::uint64_t body_limit =
      state.config ? state.config->max_body_bytes : std::numeric_limits<std::uint64_t>::max();
  auto router = build_router(std::move(state));
  asio::co_spawn(shared->strand,
                 accept_loop(shared, std::move(router), allowed_uid.value_or(::geteuid()), body_limit,
                             limits),
                 [shared](std::exception_ptr failure) {
                   if (!failure) return;
                   log::error(kLogTarget, "runtime-context socket: task failed");
                   // An exception skips the finish at the end of accept_loop, so it is called
                   // here; otherwise waiters would never wake.
                   finish(*shared);
                 });
  return Spawned{.task = TaskHandle(shared), .stop = StopSender(shared)};
}

}  // namespace keshd::http::runtime_context_unix
