#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// An acceptor listening on 127.0.0.1 at a port the kernel picks; holding it
// open from the start leaves no window for another process to take the port.
inline std::expected<boost::asio::ip::tcp::acceptor, FixtureError> listen_on_loopback(
    boost::asio::io_context& context, const std::string& what) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(context);
  const tcp::endpoint any_port(boost::asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error;
  acceptor.open(any_port.protocol(), error);
  if (!error) acceptor.bind(any_port, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(FixtureError{what + " on 127.0.0.1: " + error.message()});
  return acceptor;
}

}  // namespace quorval::testing
