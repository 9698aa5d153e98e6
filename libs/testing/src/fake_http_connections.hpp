#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>

#include "quorval/testing/fixture_error.hpp"

// The fake HTTP server's connections, plain or TLS. Each kind lives in a unit
// of its own (fake_http_plain.cpp, fake_http_tls.cpp), so only the TLS one
// compiles asio::ssl and Beast's TLS stream.
namespace quorval::testing {

class HttpScript;
class TestCa;

// Serves requests on one accepted connection until either side ends it.
boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket, HttpScript& script);

// The server side of TLS: 1.2 and later, with the CA's server certificate
// chain and key. Its asio::ssl::context stays inside fake_http_tls.cpp.
class ServerTls {
 public:
  static std::expected<ServerTls, FixtureError> create(const TestCa& ca);

  ServerTls(ServerTls&&) noexcept;
  ServerTls& operator=(ServerTls&&) noexcept;
  ~ServerTls();

  struct Context;
  Context& context() { return *context_; }

 private:
  explicit ServerTls(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// Completes the TLS handshake, then serves requests as serve_plain does.
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket, ServerTls& tls,
                                       HttpScript& script);

}  // namespace quorval::testing
