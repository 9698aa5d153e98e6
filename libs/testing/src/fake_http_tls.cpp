/*
 * Serves HTTPS connections with a TestCa's server certificate. ServerTls::create() loads chain and
 * key once into a context that the connections share; serve_tls() then does the handshake, runs
 * the shared request loop and closes the TLS session.
 */
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "fake_http_connections.hpp"
#include "fake_http_exchange.hpp"
#include "quorval/testing/test_ca.hpp"

namespace quorval::testing {

struct ServerTls::Context {
  boost::asio::ssl::context ssl;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

constexpr auto kTlsShutdownTimeout = 2s;

}  // namespace

ServerTls::ServerTls(std::unique_ptr<Context> context) : context_(std::move(context)) {}
ServerTls::ServerTls(ServerTls&&) noexcept = default;
ServerTls& ServerTls::operator=(ServerTls&&) noexcept = default;
ServerTls::~ServerTls() = default;

std::expected<ServerTls, FixtureError> ServerTls::create(const TestCa& ca) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  boost::system::error_code error;
  // The chain has the server certificate first and the CA after it, the order OpenSSL expects.
  tls.use_certificate_chain(asio::buffer(ca.server_chain_pem()), error);
  if (!error) tls.use_private_key(asio::buffer(ca.server_key_pem()), asio::ssl::context::pem, error);
  if (error) return std::unexpected(FixtureError{"HTTPS certificate: " + error.message()});
  return ServerTls(std::make_unique<Context>(Context{std::move(tls)}));
}

asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket, ServerTls& tls, HttpScript& script) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls.context().ssl);
  beast::get_lowest_layer(stream).expires_after(exchange::kIdleTimeout);
  auto [handshake_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, exchange::use_tuple);
  // A client that does not trust the CA ends here, before any request is recorded.
  if (handshake_error) co_return;
  co_await exchange::serve_requests(stream, script);
  // Replaces the longer idle limit, so a client that never answers the closing message holds this
  // coroutine for two seconds at most.
  beast::get_lowest_layer(stream).expires_after(kTlsShutdownTimeout);
  co_await stream.async_shutdown(exchange::use_tuple);
}

}  // namespace quorval::testing
