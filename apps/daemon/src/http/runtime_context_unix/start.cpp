/*
 * Binds the runtime-context socket, spawns its serving side and leaves the HTTP handle a closure
 * that stops it later. A failed bind is reported by an empty optional and a warning, not an error.
 */
#include "http/runtime_context_unix/start.hpp"

#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/runtime_context_unix/listener.hpp"

namespace keshd::http::runtime_context_unix {
namespace {

constexpr std::string_view kLogTarget = "keshd::http::server";

// The pointer is taken by value so that the coroutine frame owns the Spawned across the wait, even
// if the closure that made the call is destroyed meanwhile.
boost::asio::awaitable<void> stop_and_wait(std::shared_ptr<Spawned> spawned) {
  spawned->stop.send();
  co_await spawned->task.wait();
}

}  // namespace

std::optional<std::filesystem::path> start_socket(const boost::asio::any_io_executor& executor,
                                                  const std::filesystem::path& path, state::HttpState state,
                                                  server::HttpHandle& handle) {
  auto bound = runtime_context_unix::bind(executor, path);
  if (!bound) {
    log::warn(kLogTarget,
              "runtime-context cloud-token socket could not be bound; agent skills on this daemon cannot "
              "draw the cloud access token",
              {{"path", text::path_text(path)}, {"error", bound.error()}});
    return std::nullopt;
  }
  // Shared because a std::function target must be copyable, and the closure below passes the same
  // object to the coroutine it starts.
  auto spawned = std::make_shared<Spawned>(spawn(std::move(*bound), std::move(state)));
  handle.keep_runtime_context_listener(server::RuntimeContextListener::Socket,
                                       [spawned] { return stop_and_wait(spawned); });
  log::info(kLogTarget, "runtime-context cloud-token socket ready", {{"path", text::path_text(path)}});
  return path;
}

}  // namespace keshd::http::runtime_context_unix
