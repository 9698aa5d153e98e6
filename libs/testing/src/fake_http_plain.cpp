/*
 * Serves one plain TCP connection through the shared request loop, then shuts down the sending
 * side so the client sees an orderly end.
 */
#include "fake_http_connections.hpp"
#include "fake_http_exchange.hpp"

namespace quorval::testing {

boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket, HttpScript& script) {
  using tcp = boost::asio::ip::tcp;
  exchange::beast::tcp_stream stream(std::move(socket));
  co_await exchange::serve_requests(stream, script);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace quorval::testing
