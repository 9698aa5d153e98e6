#pragma once

#include <expected>
#include <string>
#include <vector>

#include "openssl_handles.hpp"
#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// A key and the certificate that goes with it.
struct KeyAndCert {
  PkeyPtr key;
  X509Ptr cert;
};

// A self-signed CA certificate with a fresh P-256 key.
std::expected<KeyAndCert, FixtureError> make_ca(const std::string& common_name);

// A TLS server certificate with a fresh P-256 key, signed by `ca`, naming the
// given DNS names and IP addresses (textual IPv4 or IPv6) as subjectAltNames.
std::expected<KeyAndCert, FixtureError> make_server_cert(const KeyAndCert& ca,
                                                         const std::vector<std::string>& dns_names,
                                                         const std::vector<std::string>& ip_addresses);

std::expected<std::string, FixtureError> cert_to_pem(X509* cert);
std::expected<std::string, FixtureError> key_to_pem(EVP_PKEY* key);

}  // namespace quorval::testing
