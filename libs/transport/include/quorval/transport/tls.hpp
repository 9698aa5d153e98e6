#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL and Asio types are only named here; their headers stay in the
// sources that use them.
struct ssl_ctx_st;
struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace quorval::transport::tls {

class TlsConfig;
class RootStore;
TlsConfig config_from_roots(RootStore roots);

// A list of trust anchors, in the order they were added.
class RootStore {
 public:
  RootStore();
  ~RootStore();
  RootStore(RootStore&&) noexcept;
  RootStore& operator=(RootStore&&) noexcept;
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Adds one DER certificate; returns false, adding nothing, when it does
  // not parse as a certificate.
  bool add_der(std::span<const std::uint8_t> der);
  // Adds every certificate of a PEM text; returns how many were added.
  std::size_t add_pem(std::string_view pem);

  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend TlsConfig config_from_roots(RootStore roots);
  struct Certificates;
  std::unique_ptr<Certificates> certificates_;
};

// A TLS client configuration: TLS 1.2 and 1.3 only, the peer's chain
// verified against the configured roots, no client certificate, no ALPN.
// Immutable once built; copies share one OpenSSL context.
//
// The context verifies the chain; the host name is per connection, so every
// client sets it on its session with prepare_client_session.
class TlsConfig {
 public:
  // For clients on Asio (asio::ssl::stream) and for those on OpenSSL itself.
  boost::asio::ssl::context& asio_context() const;
  ssl_ctx_st* native_handle() const;

  std::size_t root_count() const;
  // True when both copies share the same underlying context.
  bool shares_context_with(const TlsConfig& other) const { return shared_ == other.shared_; }

 private:
  friend TlsConfig config_from_roots(RootStore roots);
  struct Shared;
  explicit TlsConfig(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// A configuration trusting exactly `roots`.
TlsConfig config_from_roots(RootStore roots);

// A failed handshake's text: `message` plus, when the chain or the name was
// refused, the verification result.
std::string describe_tls_failure(std::string_view message, ssl_st* session);

// Sets SNI (for host names) and the name or address the server's
// certificate must match. Returns false when OpenSSL refuses the host.
bool prepare_client_session(ssl_st* session, std::string_view host);

// The platform's trusted roots as read, certificate by certificate, with
// what could not be read.
struct PlatformRoots {
  std::vector<std::vector<std::uint8_t>> certificates;  // DER
  std::vector<std::string> errors;
};

// On Linux the platform store is the system CA bundle that OpenSSL uses by
// default (SSL_CERT_FILE when set, else /usr/lib/ssl/cert.pem, which is
// Debian's /etc/ssl/certs/ca-certificates.crt).
PlatformRoots read_platform_roots();

// The compiled-in roots, used when the platform store yields none.
RootStore builtin_roots();

struct DefaultTlsConfig {
  TlsConfig config;
  // Present exactly when the built-in roots were used.
  std::optional<std::string> fallback_reason;
};

// The platform configuration, built the first time the platform store yields
// usable roots and kept from then on. Until then every call reads the store
// again and falls back to the built-in roots, warning once.
class TlsConfigCache {
 public:
  explicit TlsConfigCache(std::function<PlatformRoots()> read_platform);

  DefaultTlsConfig get();

 private:
  std::function<PlatformRoots()> read_platform_;
  std::mutex mutex_;
  std::optional<TlsConfig> cached_;
  std::atomic<bool> fallback_warned_{false};
};

// The process-wide configuration for every TLS client (HTTP and MQTT).
DefaultTlsConfig default_tls_config();

}  // namespace quorval::transport::tls
