#include "quorval/testing/fake_http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "asio_listen.hpp"
#include "http_script.hpp"
#include "io_thread.hpp"
#include "quorval/testing/test_ca.hpp"

namespace quorval::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct FakeHttpServer::Impl {
  std::string scheme = "http";
  std::uint16_t port = 0;
  HttpScript script;
  std::optional<asio::ssl::context> tls;
  IoThread io;  // last: its connections go before what they use
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleTimeout = 30s;
constexpr auto kTlsShutdownTimeout = 2s;
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

RecordedRequest record(const Request& request) {
  RecordedRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  for (const auto& field : request) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = request.body();
  return out;
}

// Statuses that never carry a body, so they get no Content-Length either.
bool has_no_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

Response to_response(const CannedResponse& canned, const Request& request) {
  Response response;
  response.version(request.version());
  response.result(static_cast<unsigned>(canned.status));
  bool says_connection = false;
  for (const auto& [name, value] : canned.headers) {
    response.insert(name, value);
    says_connection = says_connection || beast::iequals(name, "Connection");
  }
  // The script may close the connection itself; otherwise the client decides.
  if (!says_connection) response.keep_alive(request.keep_alive());
  response.body() = canned.body;
  if (!has_no_body(response.result_int())) response.content_length(canned.body.size());
  return response;
}

// Serves requests on one connection until either side ends it.
template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, HttpScript& script) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [header_error, header_size] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (header_error) co_return;
    // Clients that ask first (curl does for larger bodies) would otherwise wait a second.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      auto [continue_error, continue_size] = co_await http::async_write(stream, proceed, use_tuple);
      if (continue_error) co_return;
    }
    auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (body_error) co_return;

    const Request& request = parser.get();
    const CannedResponse canned = script.answer(record(request));
    if (canned.delay > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, canned.delay);
      co_await timer.async_wait(use_tuple);
    }
    Response response = to_response(canned, request);
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_error || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_plain(tcp::socket socket, HttpScript& script) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_requests(stream, script);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, HttpScript& script) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshake_error) co_return;
  co_await serve_requests(stream, script);
  beast::get_lowest_layer(stream).expires_after(kTlsShutdownTimeout);
  co_await stream.async_shutdown(use_tuple);
}

asio::awaitable<void> accept_clients(tcp::acceptor acceptor, asio::ssl::context* tls, HttpScript& script) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    if (tls != nullptr) {
      asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), *tls, script), report_exception);
    } else {
      asio::co_spawn(acceptor.get_executor(), serve_plain(std::move(socket), script), report_exception);
    }
  }
}

std::expected<asio::ssl::context, FixtureError> server_tls(const TestCa& ca) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  boost::system::error_code error;
  tls.use_certificate_chain(asio::buffer(ca.server_chain_pem()), error);
  if (!error) tls.use_private_key(asio::buffer(ca.server_key_pem()), asio::ssl::context::pem, error);
  if (error) return std::unexpected(FixtureError{"HTTPS certificate: " + error.message()});
  return tls;
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeHttpServer::FakeHttpServer(FakeHttpServer&&) noexcept = default;
FakeHttpServer& FakeHttpServer::operator=(FakeHttpServer&&) noexcept = default;
FakeHttpServer::~FakeHttpServer() = default;

std::expected<FakeHttpServer, FixtureError> FakeHttpServer::start() {
  return start(Options{});
}

std::expected<FakeHttpServer, FixtureError> FakeHttpServer::start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  if (options.tls != nullptr) {
    auto tls = server_tls(*options.tls);
    if (!tls) return std::unexpected(tls.error());
    impl->tls.emplace(std::move(*tls));
    impl->scheme = "https";
  }
  auto acceptor = listen_on_loopback(impl->io.context(), "HTTP listener");
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code error;
  const auto bound = acceptor->local_endpoint(error);
  if (error) return std::unexpected(FixtureError{"HTTP listener address: " + error.message()});
  impl->port = bound.port();
  asio::ssl::context* tls = impl->tls ? &*impl->tls : nullptr;
  asio::co_spawn(impl->io.context(), accept_clients(std::move(*acceptor), tls, impl->script),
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

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->script.wait_for_requests(count, timeout);
}

}  // namespace quorval::testing
