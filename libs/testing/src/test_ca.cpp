/*
 * Makes a throwaway certificate authority and a server certificate issued from it, and keeps them
 * both as PEM text and as files. create() settles the directory first, then generates the
 * certificates in memory and writes them out. The accessors return references into the Impl, which
 * stay valid when the TestCa is moved but not beyond the life of its final owner.
 */
#include "quorval/testing/test_ca.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "certificates.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace quorval::testing {

struct TestCa::Impl {
  // Set only when create() made the directory itself, which is then deleted with the Impl. A
  // directory chosen by the caller stays; dir holds the path in both cases.
  std::optional<TempDir> owned_dir;
  std::filesystem::path dir;
  std::filesystem::path ca_cert_path;
  std::filesystem::path server_chain_path;
  std::filesystem::path server_key_path;
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_chain_pem;
  std::string server_key_pem;
  std::vector<std::string> dns_names;
};

namespace {

// A distinct subject per CA keeps two unrelated CAs apart in error messages too.
std::string random_ca_name() {
  std::array<unsigned char, 6> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string name = "Quorval Test CA ";
  for (unsigned char b : bytes) {
    // Room for two hex digits and the closing zero: a byte of 10 becomes "0a". Six bytes thus add
    // twelve digits to the name.
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", b);
    name += hex.data();
  }
  return name;
}

struct Pems {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

// Stops at the first step that fails. Only the text leaves this function. The loopback addresses
// are passed along with the names so that clients can connect by address too.
std::expected<Pems, FixtureError> make_pems(const std::vector<std::string>& dns_names) {
  auto ca = make_ca(random_ca_name());
  if (!ca) return std::unexpected(ca.error());
  auto server = make_server_cert(*ca, dns_names, {"127.0.0.1", "::1"});
  if (!server) return std::unexpected(server.error());
  auto ca_text = cert_to_pem(ca->cert.get());
  if (!ca_text) return std::unexpected(ca_text.error());
  auto server_text = cert_to_pem(server->cert.get());
  if (!server_text) return std::unexpected(server_text.error());
  auto key_text = key_to_pem(server->key.get());
  if (!key_text) return std::unexpected(key_text.error());
  return Pems{std::move(*ca_text), std::move(*server_text), std::move(*key_text)};
}

}  // namespace

TestCa::TestCa(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
// Defined here because deleting the Impl needs its complete type.
TestCa::~TestCa() = default;

std::expected<TestCa, FixtureError> TestCa::create() {
  return create(Options{});
}

// An error after the directory is settled drops the Impl: a directory made here is removed, while
// one from the caller keeps whatever was already written.
std::expected<TestCa, FixtureError> TestCa::create(const Options& options) {
  auto impl = std::make_unique<Impl>();
  if (options.dir) {
    impl->dir = *options.dir;
    std::error_code ec;
    std::filesystem::create_directories(impl->dir, ec);
    if (ec) return std::unexpected(FixtureError{"create " + impl->dir.string() + ": " + ec.message()});
  } else {
    auto dir = TempDir::create("quorval-ca");
    if (!dir) return std::unexpected(dir.error());
    // The path must be copied before the move, because moving a TempDir empties its path.
    impl->dir = dir->path();
    impl->owned_dir = std::move(*dir);
  }

  // localhost comes first, then the caller's names in their order, with duplicates kept.
  impl->dns_names = {"localhost"};
  impl->dns_names.insert(impl->dns_names.end(), options.extra_dns_names.begin(),
                         options.extra_dns_names.end());
  auto pems = make_pems(impl->dns_names);
  if (!pems) return std::unexpected(pems.error());
  impl->ca_cert_pem = std::move(pems->ca_cert);
  impl->server_cert_pem = std::move(pems->server_cert);
  impl->server_key_pem = std::move(pems->server_key);
  // The server's own certificate has to come first in a chain, followed by its issuer.
  impl->server_chain_pem = impl->server_cert_pem + impl->ca_cert_pem;

  impl->ca_cert_path = impl->dir / "ca.pem";
  impl->server_chain_path = impl->dir / "server.pem";
  impl->server_key_path = impl->dir / "server.key";
  // Holds references into impl, which outlives the loop, so the PEM texts are not copied.
  struct Output {
    const std::filesystem::path& path;
    const std::string& text;
    mode_t mode;
  };
  // The certificates are readable by others, the private key by its owner only.
  for (const Output& out : {Output{impl->ca_cert_path, impl->ca_cert_pem, 0644},
                            Output{impl->server_chain_path, impl->server_chain_pem, 0644},
                            Output{impl->server_key_path, impl->server_key_pem, 0600}}) {
    auto written = write_file(out.path, out.text, out.mode);
    if (!written) return std::unexpected(written.error());
  }
  return TestCa(std::move(impl));
}

const std::filesystem::path& TestCa::dir() const {
  return impl_->dir;
}
const std::filesystem::path& TestCa::ca_cert_path() const {
  return impl_->ca_cert_path;
}
const std::filesystem::path& TestCa::server_chain_path() const {
  return impl_->server_chain_path;
}
const std::filesystem::path& TestCa::server_key_path() const {
  return impl_->server_key_path;
}
const std::string& TestCa::ca_cert_pem() const {
  return impl_->ca_cert_pem;
}
// The server certificate alone, without the CA certificate that server_chain_pem() adds.
const std::string& TestCa::server_cert_pem() const {
  return impl_->server_cert_pem;
}
const std::string& TestCa::server_chain_pem() const {
  return impl_->server_chain_pem;
}
const std::string& TestCa::server_key_pem() const {
  return impl_->server_key_pem;
}
const std::vector<std::string>& TestCa::dns_names() const {
  return impl_->dns_names;
}

}  // namespace quorval::testing
