#pragma once

// HttpHandle: the running HTTP API, kept by the daemon's server until its
// stop. Move-only; an empty (moved-from or shut down) handle does nothing.
//
// shutdown(), in this order, never failing:
//   1. the runtime-context listeners kept in the handle, when they run: the
//      dedicated loopback listener, then the runtime-context socket, each
//      asked to stop and awaited without a limit;
//   2. the shutdown flag is set (open event streams end on it);
//   3. the main listener stops accepting and closes its idle connections;
//      connections in the middle of a request get the grace (2 s) to finish,
//      after which the warning "http listener: connections still open after
//      graceful shutdown timeout; dropping them" (timeout_ms=2000) is logged
//      and they are closed;
//   4. the port file is removed (failures ignored): it names a listener that
//      is gone. The root token file stays, 0600, for the next start to take
//      the same token, so local clients keep working across restarts.
// Dropping a handle without shutdown closes the main listener and its
// connections at once and waits for nothing; the files stay.
//
// The handle must die before the io_context it was spawned on.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/server/run_files.hpp"
#include "http/tokens/token_store.hpp"

namespace keshd::http::server {

class Listener;

// A listener of the runtime-context routes: asked to stop, the awaitable
// ends once it has.
using StopAndWait = std::function<boost::asio::awaitable<void>()>;

enum class RuntimeContextListener { Dedicated, Socket };

class HttpHandle {
 public:
  HttpHandle(std::shared_ptr<Listener> listener, RunFiles files, std::chrono::milliseconds grace);
  HttpHandle(HttpHandle&&) noexcept;
  HttpHandle& operator=(HttpHandle&&) noexcept;
  ~HttpHandle();

  // The bound address with the real port ("127.0.0.1:41234").
  const std::string& local_address() const;
  std::uint16_t port() const;
  const RunFiles& files() const;

  // The API's token table (a shared handle), for the daemon's own tokens
  // such as the managed-LLM gateway token; it outlives the handle's stop.
  const tokens::TokenStore& token_store() const;
  void keep_token_store(tokens::TokenStore store);

  // Read by open event streams; true from step 2 of shutdown on.
  std::shared_ptr<const std::atomic<bool>> shutdown_flag() const;

  // Keeps a runtime-context listener for shutdown to stop; a second one of
  // the same kind replaces the first.
  void keep_runtime_context_listener(RuntimeContextListener kind, StopAndWait stop);

  boost::asio::awaitable<void> shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keshd::http::server
