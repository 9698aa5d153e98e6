#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// A throw-away certificate authority and one server certificate it signed,
// made fresh at test time and written as PEM files:
//   ca.pem      the CA certificate (what a client trusts)
//   server.pem  the server certificate followed by the CA certificate
//   server.key  the server's private key, owner-only (0600)
// The server certificate names localhost, 127.0.0.1 and ::1, plus the extra
// DNS names asked for. Every TestCa has its own key and name, so a second one
// is unrelated to the first: its certificates do not verify against it.
class TestCa {
 public:
  struct Options {
    std::vector<std::string> extra_dns_names;
    // Where the files go; a fresh temp directory, removed with the object,
    // when not given.
    std::optional<std::filesystem::path> dir;
  };

  static std::expected<TestCa, FixtureError> create();
  static std::expected<TestCa, FixtureError> create(const Options& options);

  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  const std::filesystem::path& dir() const;
  const std::filesystem::path& ca_cert_path() const;
  const std::filesystem::path& server_chain_path() const;
  const std::filesystem::path& server_key_path() const;

  const std::string& ca_cert_pem() const;
  // The server certificate alone; server_chain_pem() adds the CA after it.
  const std::string& server_cert_pem() const;
  const std::string& server_chain_pem() const;
  const std::string& server_key_pem() const;

  // Every DNS name in the server certificate, localhost first.
  const std::vector<std::string>& dns_names() const;

 private:
  struct Impl;
  explicit TestCa(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::testing
