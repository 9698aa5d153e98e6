/*
 * Owns the running HTTP listener together with what its stop needs: the grace, the run files, the
 * shutdown flag and the stop closures of the runtime-context listeners. The state sits behind one
 * pointer, so moving the handle or shutting it down leaves it empty. A state destroyed before its
 * shutdown has finished aborts the listener instead of draining it.
 */
#include "http/server/http_handle.hpp"

#include <system_error>
#include <utility>

#include "http/server/listener.hpp"

namespace keshd::http::server {

struct HttpHandle::Impl {
  std::shared_ptr<Listener> listener;
  RunFiles files;
  std::chrono::milliseconds grace;
  std::string address;
  std::uint16_t port = 0;
  tokens::TokenStore token_store{std::string()};
  // Shared so that a reader can still load it after shutdown has destroyed the state it came from.
  std::shared_ptr<std::atomic<bool>> shutdown_flag = std::make_shared<std::atomic<bool>>(false);
  StopAndWait dedicated;
  StopAndWait socket;
  bool stopped = false;

  ~Impl() {
    // Also reached when the shutdown coroutine is destroyed during one of its waits, because
    // stopped is set only after the graceful stop returns.
    if (!stopped) abort_listener(listener);
  }
};

HttpHandle::HttpHandle(std::shared_ptr<Listener> listener, RunFiles files, std::chrono::milliseconds grace)
    : impl_(std::make_unique<Impl>()) {
  // The qualifier is needed, since the plain name would find the member function. Address and port
  // are read before the pointer is moved away below.
  impl_->address = server::local_address(*listener);
  impl_->port = local_port(*listener);
  impl_->listener = std::move(listener);
  impl_->files = std::move(files);
  impl_->grace = grace;
}

HttpHandle::HttpHandle(HttpHandle&&) noexcept = default;
HttpHandle& HttpHandle::operator=(HttpHandle&&) noexcept = default;
HttpHandle::~HttpHandle() = default;

const std::string& HttpHandle::local_address() const {
  return impl_->address;
}

std::uint16_t HttpHandle::port() const {
  return impl_->port;
}

const RunFiles& HttpHandle::files() const {
  return impl_->files;
}

const tokens::TokenStore& HttpHandle::token_store() const {
  return impl_->token_store;
}

void HttpHandle::keep_token_store(tokens::TokenStore store) {
  impl_->token_store = std::move(store);
}

std::shared_ptr<const std::atomic<bool>> HttpHandle::shutdown_flag() const {
  return impl_->shutdown_flag;
}

void HttpHandle::keep_runtime_context_listener(RuntimeContextListener kind, StopAndWait stop) {
  (kind == RuntimeContextListener::Dedicated ? impl_->dedicated : impl_->socket) = std::move(stop);
}

boost::asio::awaitable<void> HttpHandle::shutdown() {
  // Taken at once: the handle is empty from here on, whatever happens to it.
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!impl) co_return;
  if (impl->dedicated) co_await impl->dedicated();
  if (impl->socket) co_await impl->socket();
  // Set before the main listener's stop, so that a stream watching the flag can end within the
  // grace rather than use it up.
  impl->shutdown_flag->store(true);
  co_await stop_gracefully(impl->listener, impl->grace);
  impl->stopped = true;
  // The port names a listener that is gone; the root token stays for the
  // next start, so local clients keep the one they read.
  std::error_code ignored;
  std::filesystem::remove(impl->files.port_file, ignored);
}

}  // namespace keshd::http::server
