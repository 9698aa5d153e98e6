#include "quorval/transport/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>

#include "builtin_roots.hpp"

namespace quorval::transport::tls {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The most recent OpenSSL error as text, clearing the queue.
std::string take_openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string platform_bundle_path() {
  if (const char* path = std::getenv(X509_get_default_cert_file_env()); path != nullptr && *path != '\0') {
    return path;
  }
  return X509_get_default_cert_file();
}

}  // namespace

struct RootStore::Certificates {
  std::vector<X509Ptr> list;
};

RootStore::RootStore() : certificates_(std::make_unique<Certificates>()) {}
RootStore::~RootStore() = default;
RootStore::RootStore(RootStore&&) noexcept = default;
RootStore& RootStore::operator=(RootStore&&) noexcept = default;

bool RootStore::add_der(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert || cursor != der.data() + der.size()) {
    ERR_clear_error();
    return false;
  }
  certificates_->list.push_back(std::move(cert));
  return true;
}

std::size_t RootStore::add_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::size_t added = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    certificates_->list.push_back(std::move(cert));
    ++added;
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return added;
}

std::size_t RootStore::size() const {
  return certificates_ ? certificates_->list.size() : 0;
}

struct TlsConfig::Shared {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  std::size_t root_count = 0;
};

TlsConfig::TlsConfig(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

boost::asio::ssl::context& TlsConfig::asio_context() const {
  return shared_->context;
}
ssl_ctx_st* TlsConfig::native_handle() const {
  return shared_->context.native_handle();
}
std::size_t TlsConfig::root_count() const {
  return shared_->root_count;
}

TlsConfig config_from_roots(RootStore roots) {
  auto shared = std::make_shared<TlsConfig::Shared>();
  SSL_CTX* ctx = shared->context.native_handle();
  // The default provider supports both versions; a refusal means a broken
  // OpenSSL, which no caller could work around.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    spdlog::critical("tls: OpenSSL refuses TLS 1.2 and 1.3: {}", take_openssl_error());
    std::abort();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& cert : roots.certificates_->list) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) {
      ++shared->root_count;
    } else {
      ERR_clear_error();  // the same root twice
    }
  }
  return TlsConfig(std::move(shared));
}

std::string describe_tls_failure(std::string_view message, ssl_st* session) {
  std::string text(message);
  const long verify = SSL_get_verify_result(session);
  if (verify != X509_V_OK) {
    text += ": certificate verify result: ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

bool prepare_client_session(ssl_st* session, std::string_view host) {
  std::string name(host);
  if (is_ip_literal(host)) {
    // No SNI for addresses (RFC 6066); the certificate must name the address.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), name.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(session, name.c_str()) != 1) return false;
  return SSL_set1_host(session, name.c_str()) == 1;
}

PlatformRoots read_platform_roots() {
  PlatformRoots roots;
  const std::string path = platform_bundle_path();
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    roots.errors.push_back("cannot open " + path + ": " + take_openssl_error());
    return roots;
  }
  // Certificates are handed on as DER without being parsed here: whether
  // one is usable is the root store's call.
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        roots.errors.push_back("unreadable entry in " + path + ": " + take_openssl_error());
      }
      ERR_clear_error();
      break;
    }
    if (std::string_view(name) == PEM_STRING_X509 || std::string_view(name) == PEM_STRING_X509_TRUSTED) {
      roots.certificates.emplace_back(data, data + length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return roots;
}

RootStore builtin_roots() {
  RootStore roots;
  for (const char* pem : builtin_root_pems())
    roots.add_pem(pem);
  return roots;
}

TlsConfigCache::TlsConfigCache(std::function<PlatformRoots()> read_platform)
    : read_platform_(std::move(read_platform)) {}

DefaultTlsConfig TlsConfigCache::get() {
  {
    std::lock_guard lock(mutex_);
    if (cached_) return {.config = *cached_, .fallback_reason = std::nullopt};
  }

  PlatformRoots platform = read_platform_();
  RootStore roots;
  for (const auto& der : platform.certificates)
    roots.add_der(der);

  if (!roots.empty()) {
    std::lock_guard lock(mutex_);
    // A concurrent first caller may have stored one already; theirs stays.
    if (!cached_) cached_ = config_from_roots(std::move(roots));
    return {.config = *cached_, .fallback_reason = std::nullopt};
  }

  std::string reason =
      "platform store held no usable roots (" + std::to_string(platform.certificates.size()) + " offered)";
  for (std::size_t i = 0; i < platform.errors.size(); ++i) {
    reason += (i == 0 ? "; " : ", ") + platform.errors[i];
  }
  if (!fallback_warned_.exchange(true)) {
    spdlog::warn("[mqtt-tls] {}; using the built-in root certificates instead target=quorval_transport::tls",
                 reason);
  }
  return {.config = config_from_roots(builtin_roots()), .fallback_reason = std::move(reason)};
}

DefaultTlsConfig default_tls_config() {
  static TlsConfigCache cache(read_platform_roots);
  return cache.get();
}

}  // namespace quorval::transport::tls
