#pragma once

// What the HTTP client tests set up again and again: a test CA, a loopback
// server (plain or TLS), a TLS configuration trusting that CA, and a client.
// A fixture that cannot be built throws, failing the test at once.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/http_client.hpp"
#include "quorval/transport/tls.hpp"

namespace quorval::transport::testing {

inline quorval::testing::TestCa make_ca(std::vector<std::string> extra_names = {}) {
  auto ca = quorval::testing::TestCa::create({.extra_dns_names = std::move(extra_names)});
  if (!ca) throw std::runtime_error(ca.error().message);
  return std::move(*ca);
}

inline quorval::testing::FakeHttpServer start_server(const quorval::testing::TestCa* tls = nullptr) {
  auto server = quorval::testing::FakeHttpServer::start({.tls = tls});
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

inline tls::TlsConfig trusting(const quorval::testing::TestCa& ca) {
  tls::RootStore roots;
  roots.add_pem(ca.ca_cert_pem());
  return tls::config_from_roots(std::move(roots));
}

inline HttpClient client_with(HttpClientOptions options) {
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error().display());
  return std::move(*client);
}

}  // namespace quorval::transport::testing
