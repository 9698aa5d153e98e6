/*
 * Runs a scripted HTTP or HTTPS server on a loopback port. start() binds the listener and spawns
 * an accept loop, which gives each connection a coroutine of its own; these coroutines take their
 * answers from the one HttpScript that enqueue(), set_fallback() and set_handler() fill. They hold
 * references into Impl, so io has to be destroyed before the rest of it.
 */
#include "quorval/testing/fake_http_server.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio_listen.hpp"
#include "fake_http_connections.hpp"
#include "http_script.hpp"
#include "io_thread.hpp"

namespace quorval::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
  std::string scheme = "http";
  std::uint16_t port = 0;
  HttpScript script;
  std::optional<ServerTls> tls;
  std::atomic<std::size_t> connections{0};
  // Last: its connections go before what they use. Gone once stopped, and
  // with it the listener and the connections.
  std::optional<IoThread> io{std::in_place};
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> accept_clients(tcp::acceptor acceptor, ServerTls* tls, HttpScript& script,
                                     std::atomic<std::size_t>& connections) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    // A cancelled accept or a closed listener ends the loop; other errors concern one attempt, and
    // the next accept goes on.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    // Counted before any TLS handshake, so a client that then rejects the certificate is included.
    ++connections;
    if (tls != nullptr) {
      asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), *tls, script), report_exception);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve_plain(std::move(socket), script), report_exception);
    }
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeHttpServer::FakeHttpServer(FakeHttpServer&&) noexcept = default;
// The replaced Impl is destroyed without stop(); its member order makes io go first there too.
FakeHttpServer& FakeHttpServer::operator=(FakeHttpServer&&) noexcept = default;
FakeHttpServer::~FakeHttpServer() {
  stop();
}

std::expected<FakeHttpServer, FixtureError> FakeHttpServer::start() {
  return start(Options{});
}

std::expected<FakeHttpServer, FixtureError> FakeHttpServer::start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  // Certificates are loaded before the port is opened, so a bad one fails with no listener up.
  if (options.tls != nullptr) {
    auto tls = ServerTls::create(*options.tls);
    if (!tls) return std::unexpected(tls.error());
    impl->tls.emplace(std::move(*tls));
    impl->scheme = "https";
  }
  auto acceptor = listen_on_loopback(impl->io->context(), "HTTP listener");
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code error;
  // The listener was bound to port 0, so the port the kernel picked is read back here.
  const auto bound = acceptor->local_endpoint(error);
  if (error) return std::unexpected(FixtureError{"HTTP listener address: " + error.message()});
  impl->port = bound.port();
  // Points into the heap-allocated Impl, so it stays valid when the FakeHttpServer is moved.
  ServerTls* tls = impl->tls ? &*impl->tls : nullptr;
  asio::co_spawn(impl->io->context(),
                 accept_clients(std::move(*acceptor), tls, impl->script, impl->connections),
                 report_exception);
  return FakeHttpServer(std::move(impl));
}

std::string FakeHttpServer::url() const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t FakeHttpServer::port() const {
  return impl_->port;
}

void FakeHttpServer::enqueue(CannedResponse response) {
  impl_->script.enqueue(std::move(response));
}
void FakeHttpServer::set_fallback(CannedResponse response) {
  impl_->script.set_fallback(std::move(response));
}
void FakeHttpServer::set_handler(Handler handler) {
  impl_->script.set_handler(std::move(handler));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  return impl_->script.requests();
}

std::size_t FakeHttpServer::connections() const {
  return impl_->connections.load();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->script.wait_for_requests(count, timeout);
}

void FakeHttpServer::stop() {
  // A moved-from server has no Impl. Repeating the reset does nothing, and the script and port
  // remain, so requests() and url() still work after a stop.
  if (impl_) impl_->io.reset();
}

}  // namespace quorval::testing
