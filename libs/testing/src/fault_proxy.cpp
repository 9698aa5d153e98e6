/*
 * Relays TCP connections between loopback clients and a loopback server, and can refuse, swallow
 * or reset them on demand. Once start() has a listening port, accept_loop() turns accepted sockets
 * into Links; serve() connects each to the upstream and pump() copies one direction. Mode changes,
 * resets and the counter go through run() to the proxy's thread, so the state shared with the
 * coroutines needs no lock. The port number survives a spell of refusing, so clients can keep
 * their address.
 */
#include "quorval/testing/fault_proxy.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <list>
#include <optional>

#include "asio_listen.hpp"
#include "io_thread.hpp"

namespace quorval::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Mode = FaultProxy::Mode;

namespace {

// Makes awaited operations return the error code as a value, so a dropped connection is an
// ordinary branch here and not an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One relayed client and its connection to the server.
struct Link {
  // The server socket takes its executor from `client`, so `client` must stay declared first.
  explicit Link(tcp::socket accepted) : client(std::move(accepted)), server(client.get_executor()) {}
  tcp::socket client;
  tcp::socket server;

  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

}  // namespace

// Everything but start() runs on the proxy's own thread.
struct FaultProxy::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // The acceptor and sockets go on the proxy's thread, while their
    // io_context still runs; the coroutines go with the context.
    run<void>([this] {
      close_acceptor();
      reset_all();
    });
  }

  std::uint16_t port = 0;
  std::uint16_t upstream = 0;
  Mode mode = Mode::Pass;
  std::size_t accepted = 0;
  std::optional<tcp::acceptor> acceptor;
  // Weak, so that a Link lives only as long as the coroutines that hold it; expired entries stay
  // until reset_all() clears the list.
  std::list<std::weak_ptr<Link>> links;
  IoThread io;  // last: its coroutines go before the rest

  // Runs `work` on the proxy's thread and waits for it.
  template <typename T>
  T run(std::function<T()> work) {
    // Whatever `work` throws is rethrown to the caller by get(). Calling this from the proxy's own
    // thread would deadlock, because the wait would block the thread that has to run the task.
    std::packaged_task<T()> task(std::move(work));
    auto done = task.get_future();
    asio::post(io.context(), [&task] { task(); });
    return done.get();
  }

  std::expected<void, FixtureError> listen() {
    // Built as a local and moved into the member only once it listens, so a failure at any step
    // leaves `acceptor` empty. The first error sticks in `ec`, since later steps are skipped.
    tcp::acceptor fresh(io.context());
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    fresh.open(endpoint.protocol(), ec);
    // The same port is bound again after a refusing spell; without this option, old connections in
    // TIME_WAIT could make the bind fail.
    if (!ec) fresh.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) fresh.bind(endpoint, ec);
    if (!ec) fresh.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected(
          FixtureError{"fault proxy listen on " + std::to_string(port) + ": " + ec.message()});
    acceptor.emplace(std::move(fresh));
    asio::co_spawn(io.context(), accept_loop(this, &*acceptor), report_exception);
    return {};
  }

  static asio::awaitable<void> accept_loop(Impl* self, tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      // close_acceptor() aborts the pending accept, which ends this loop; listen() starts a new
      // one for its new acceptor. Other accept errors are passed over and the loop tries again.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      ++self->accepted;
      auto link = std::make_shared<Link>(std::move(socket));
      self->links.push_back(link);
      asio::co_spawn(self->io.context(), serve(self, link), report_exception);
    }
  }

  static asio::awaitable<void> serve(Impl* self, std::shared_ptr<Link> link) {
    // Decided once per connection: a client accepted while blackholed stays cut off from the
    // server even after the mode goes back to Pass.
    if (self->mode == Mode::Blackhole) {
      // Never reaches the server; whatever the client sends is dropped.
      co_await pump(self, link, link->client, nullptr);
      co_return;
    }
    // The upstream port is read at connect time, so set_upstream() affects later connections and
    // leaves established ones alone.
    const tcp::endpoint server(asio::ip::address_v4::loopback(), self->upstream);
    auto [ec] = co_await link->server.async_connect(server, kUseTuple);
    // The client has already been accepted by now, so an unreachable server shows up as a closed
    // connection, not a refused one.
    if (ec) {
      link->close();
      co_return;
    }
    // One pump per direction runs at the same time. Each holds its own shared_ptr, which keeps the
    // socket references passed to it valid.
    asio::co_spawn(self->io.context(), pump(self, link, link->server, &link->client), report_exception);
    co_await pump(self, link, link->client, &link->server);
  }

  // Copies `from` to `to` while passing; drops the bytes while blackholed.
  static asio::awaitable<void> pump(Impl* self, std::shared_ptr<Link> link, tcp::socket& from,
                                    tcp::socket* to) {
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
      auto [read_ec, read] = co_await from.async_read_some(asio::buffer(chunk), kUseTuple);
      if (read_ec) break;
      // Checked after every read, so a mode change also hits open connections. Reading goes on
      // while blackholed, so the sender sees its bytes accepted; those bytes are lost for good,
      // even if passing resumes.
      if (self->mode == Mode::Blackhole || to == nullptr) continue;
      // Writes just the bytes read, say 100 of the 16384 in the buffer, and finishes before the
      // next read, so a slow receiver holds the sender back.
      auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(chunk.data(), read), kUseTuple);
      if (write_ec) break;
    }
    // Closing both sockets also ends the pump of the other direction, so an end of stream from
    // either side takes down the whole link.
    link->close();
  }

  std::expected<void, FixtureError> change_mode(Mode next) {
    const Mode before = mode;
    mode = next;
    // Stops new connections only; open links go on relaying until reset_connections() or their own
    // end.
    if (next == Mode::Refuse) close_acceptor();
    // Only leaving Refuse needs a new acceptor. Between Pass and Blackhole the old one is still
    // listening.
    if (before == Mode::Refuse && next != Mode::Refuse) return listen();
    return {};
  }

  void close_acceptor() {
    if (!acceptor) return;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }

  void reset_all() {
    for (auto& weak : links) {
      auto link = weak.lock();
      if (!link) continue;
      boost::system::error_code ignored;
      // A zero linger time makes close() send a reset instead of an orderly end, so it must be set
      // before the socket is closed.
      link->client.set_option(asio::socket_base::linger(true, 0), ignored);
      link->close();
    }
    links.clear();
  }
};

FaultProxy::FaultProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaultProxy::FaultProxy(FaultProxy&&) noexcept = default;
FaultProxy& FaultProxy::operator=(FaultProxy&&) noexcept = default;
FaultProxy::~FaultProxy() = default;

std::expected<FaultProxy, FixtureError> FaultProxy::start(std::uint16_t upstream_port) {
  auto impl = std::make_unique<Impl>();
  impl->upstream = upstream_port;
  auto acceptor = listen_on_loopback(impl->io.context(), "fault proxy");
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  // Kept so that listen() can later bind the very same port.
  impl->port = acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected(FixtureError{"fault proxy address: " + ec.message()});
  // The Impl stays at this heap address when its unique_ptr moves, so the coroutines' raw pointers
  // outlast moves of the FaultProxy.
  Impl* raw = impl.get();
  raw->run<void>([raw, &acceptor] {
    raw->acceptor.emplace(std::move(*acceptor));
    asio::co_spawn(raw->io.context(), Impl::accept_loop(raw, &*raw->acceptor), report_exception);
  });
  return FaultProxy(std::move(impl));
}

std::uint16_t FaultProxy::port() const {
  return impl_->port;
}

std::expected<void, FixtureError> FaultProxy::set_mode(Mode mode) {
  Impl* impl = impl_.get();
  return impl->run<std::expected<void, FixtureError>>([impl, mode] { return impl->change_mode(mode); });
}

void FaultProxy::reset_connections() {
  Impl* impl = impl_.get();
  impl->run<void>([impl] { impl->reset_all(); });
}

void FaultProxy::set_upstream(std::uint16_t port) {
  Impl* impl = impl_.get();
  impl->run<void>([impl, port] { impl->upstream = port; });
}

std::size_t FaultProxy::accepted() const {
  Impl* impl = impl_.get();
  return impl->run<std::size_t>([impl] { return impl->accepted; });
}

}  // namespace quorval::testing
