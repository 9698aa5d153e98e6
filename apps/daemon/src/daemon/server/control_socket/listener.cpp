/*
 * Opens the daemon's Unix control socket and keeps accepting clients on it. Start-up runs in a
 * fixed order: make the parent folder, remove a leftover socket file, bind and listen, then start
 * the accept loop as a coroutine on the executor. The loop owns the acceptor and starts a further
 * coroutine for each connection admitted under the cap. Those coroutines share one options object,
 * while each gets its own sender. A failure returned by a step before the loop is logged and ends
 * the attempt.
 */
#include "daemon/server/control_socket/listener.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/listener/accept_pause.hpp"
#include "core/listener/connection_cap.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
// With as_tuple, an awaited operation returns its error code beside its result instead of
// throwing, so the accept loop can tell cancellation from a passing error.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "keshd::daemon::server::control_socket";
constexpr mode_t kSocketMode = 0600;

// An exception escaping a task is a bug: logged, never rethrown.
void log_escaped(std::exception_ptr failure) {
  // co_spawn also calls this handler when a task ends normally, with a null pointer, which must
  // not reach rethrow_exception.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::error(kLogTarget, "keshd.sock: task failed", {{"error", error.what()}});
  } catch (...) {
    log::error(kLogTarget, "keshd.sock: task failed");
  }
}

// Removes a socket file an earlier daemon left behind; anything else at the
// path stays, so the bind that follows fails instead of deleting it.
void remove_stale_socket(const std::filesystem::path& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link to a socket is not taken for one and stays.
  // When lstat fails, as for a missing path, there is nothing to remove and bind reports what is
  // really wrong.
  if (::lstat(path.c_str(), &status) != 0) return;
  if (S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
}

std::error_code as_std(const boost::system::error_code& error) {
  return std::error_code(error);
}

// Binds and listens at `path`, the socket file owner-only from its creation.
std::expected<stream_protocol::acceptor, std::error_code> bind_owner_only(
    const asio::any_io_executor& executor, const std::filesystem::path& path) {
  // The path needs room for its closing null: where sun_path has 108 bytes, as on Linux, 107 bytes
  // pass and 108 are refused. The endpoint constructor below would throw for such a path, while
  // this function returns its errors.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  // The acceptor closes its descriptor when destroyed, so the early returns below need no
  // clean-up.
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(stream_protocol(), error);
  if (error) return std::unexpected(as_std(error));
  // The file made by bind takes the socket's own mode, less the umask.
  if (::fchmod(acceptor.native_handle(), kSocketMode) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // This fails when something still exists at the path. The umask applies here: 0600 under a umask
  // of 0277 gives a file of mode 0400, which the chmod below puts right.
  acceptor.bind(stream_protocol::endpoint(path.native()), error);
  if (error) return std::unexpected(as_std(error));
  // A umask that took the owner's own bits leaves a socket the daemon's
  // clients cannot use: set the mode exactly.
  if (::chmod(path.c_str(), kSocketMode) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // Listening comes last because a client cannot connect before it, so the file's mode is settled
  // by the first connection.
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(as_std(error));
  return acceptor;
}

// Serves one connection while it holds its slot under the listener's cap.
asio::awaitable<void> serve_in_slot(stream_protocol::socket stream, CommandSender sender,
                                    std::shared_ptr<const ConnectionOptions> options,
                                    core::sync::AsyncLock large_requests,
                                    [[maybe_unused]] core::listener::ConnectionCap::Slot slot) {
  // The slot is not used in the body: it lives in this coroutine's frame and is given back when
  // the frame is destroyed, whether the handler returns or throws.
  co_await handle_control_conn(std::move(stream), std::move(sender), std::move(options),
                               std::move(large_requests));
}

// Parameters are taken by value because the coroutine runs on after spawn_sock_listener has
// returned.
asio::awaitable<void> accept_connections(stream_protocol::acceptor acceptor, CommandSender sender,
                                         std::shared_ptr<const ConnectionOptions> options) {
  const core::listener::ConnectionCap cap(options->max_connections, std::string(kLogTarget),
                                          "keshd.sock: connection limit reached; closing new connections");
  const core::sync::AsyncLock large_requests(options->large_requests_at_once);
  for (;;) {
    auto [error, stream] = co_await acceptor.async_accept(kUseTuple);
    // A pending accept ends this way when the acceptor is cancelled or closed, so this is the
    // loop's regular way out; other errors are retried.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      log::warn(kLogTarget, "keshd.sock: accept error: " + os_error_text(as_std(error)));
      // An error such as running out of descriptors can last, and retrying without a pause would
      // spin and fill the log.
      co_await core::listener::pause_after_accept_error();
      continue;
    }
    // The slot is asked for after the accept, so a surplus client is closed at once instead of
    // waiting in the backlog. With a limit of 2 and both slots held, a third client is closed and
    // the loop goes on.
    auto slot = cap.try_take();
    if (!slot) {
      boost::system::error_code ignored;
      stream.close(ignored);
      continue;
    }
    // This starts the task without waiting for it. The stream and slot move into the task, while
    // the sender and options are copied because the next pass needs them again.
    asio::co_spawn(acceptor.get_executor(),
                   serve_in_slot(std::move(stream), sender, options, large_requests, std::move(*slot)),
                   log_escaped);
  }
}

}  // namespace

void spawn_sock_listener(const asio::any_io_executor& executor, const std::filesystem::path& path,
                         CommandSender sender, ConnectionOptions options) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "keshd.sock" has an empty parent path, and then there is no folder to
  // make.
  if (!parent.empty()) {
    if (const std::error_code error = private_dir::create(parent)) {
      log::error(kLogTarget, fmt::format("keshd.sock: failed to create parent dir {}: {}",
                                         text::path_text(parent), os_error_text(error)));
      return;
    }
  }
  // This has to come before the bind, which fails on an existing socket file even when no process
  // listens on it any more.
  remove_stale_socket(path);
  auto acceptor = bind_owner_only(executor, path);
  if (!acceptor) {
    log::error(kLogTarget, fmt::format("keshd.sock: bind {} failed: {}", text::path_text(path),
                                       os_error_text(acceptor.error())));
    return;
  }
  log::info(kLogTarget, "keshd.sock: listening on " + text::path_text(path));
  // The accept loop and the connection tasks hold this one constant object together, so it lives
  // until the last of them ends.
  auto shared = std::make_shared<const ConnectionOptions>(std::move(options));
  asio::co_spawn(executor, accept_connections(std::move(*acceptor), std::move(sender), std::move(shared)),
                 log_escaped);
}

}  // namespace keshd::daemon::server::control_socket
