#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "log_capture.hpp"
#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/tls.hpp"

namespace quorval::transport::tls {
namespace {

std::vector<std::uint8_t> der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  std::vector<std::uint8_t> der(out, out + length);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++count;
  return count;
}

TEST(TlsRoots, BuiltInListHoldsOneHundredTwentyUsableRoots) {
  RootStore roots = builtin_roots();
  EXPECT_EQ(roots.size(), 120u);
  EXPECT_EQ(config_from_roots(std::move(roots)).root_count(), 120u);
}

TEST(TlsRoots, StoreRefusesWhatIsNoCertificate) {
  auto ca = quorval::testing::TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  RootStore roots;
  const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(roots.add_der(garbage));
  EXPECT_FALSE(roots.add_der({}));
  std::vector<std::uint8_t> trailing = der_of(ca->ca_cert_pem());
  trailing.push_back(0);
  EXPECT_FALSE(roots.add_der(trailing));
  EXPECT_TRUE(roots.add_der(der_of(ca->ca_cert_pem())));
  EXPECT_EQ(roots.add_pem("no pem here"), 0u);
  EXPECT_EQ(roots.add_pem(ca->server_chain_pem()), 2u);
  EXPECT_EQ(roots.size(), 3u);
}

TEST(TlsRoots, ConfigurationAllowsOnlyTls12And13AndHasNoClientCertificate) {
  TlsConfig config = config_from_roots(builtin_roots());
  SSL_CTX* ctx = config.native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

TEST(TlsRoots, PlatformStoreIsTheSystemBundle) {
  PlatformRoots platform = read_platform_roots();
  EXPECT_TRUE(platform.errors.empty());
  ASSERT_GT(platform.certificates.size(), 50u);
  RootStore roots;
  for (const auto& der : platform.certificates)
    EXPECT_TRUE(roots.add_der(der));
}

TEST(TlsRoots, PlatformStoreFollowsSslCertFileAndReportsWhatItCannotRead) {
  quorval::testing::TempHome home;
  auto ca = quorval::testing::TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;

  const auto bundle = home.home() / "bundle.pem";
  quorval::testing::write_text(bundle, ca->ca_cert_pem() +
                                           "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                                           ca->server_cert_pem());
  home.set_env("SSL_CERT_FILE", bundle.string());
  PlatformRoots platform = read_platform_roots();
  EXPECT_TRUE(platform.errors.empty());
  ASSERT_EQ(platform.certificates.size(), 2u);
  EXPECT_EQ(platform.certificates[0], der_of(ca->ca_cert_pem()));

  quorval::testing::write_text(
      bundle, ca->ca_cert_pem() + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  platform = read_platform_roots();
  EXPECT_EQ(platform.certificates.size(), 1u);
  EXPECT_EQ(platform.errors.size(), 1u);

  home.set_env("SSL_CERT_FILE", (home.home() / "missing.pem").string());
  platform = read_platform_roots();
  EXPECT_TRUE(platform.certificates.empty());
  ASSERT_EQ(platform.errors.size(), 1u);
  EXPECT_NE(platform.errors[0].find("missing.pem"), std::string::npos);
}

TEST(TlsConfigCache, FallsBackToBuiltInRootsAndWarnsOnce) {
  std::atomic<int> reads = 0;
  TlsConfigCache cache([&] {
    ++reads;
    return PlatformRoots{.certificates = {{0x01}, {0x30, 0x00}, {}}, .errors = {}};
  });
  testing::LogCapture log;

  DefaultTlsConfig first = cache.get();
  EXPECT_EQ(first.fallback_reason, "platform store held no usable roots (3 offered)");
  EXPECT_EQ(first.config.root_count(), 120u);

  DefaultTlsConfig second = cache.get();
  EXPECT_EQ(second.fallback_reason, "platform store held no usable roots (3 offered)");
  EXPECT_EQ(second.config.root_count(), 120u);
  EXPECT_EQ(reads, 2) << "the fallback is not cached";

  const std::string text = log.text();
  EXPECT_EQ(count_occurrences(text, "[mqtt-tls] "), 1u) << text;
  EXPECT_NE(text.find("warning [mqtt-tls] platform store held no usable roots (3 offered)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("built-in root"), std::string::npos) << text;
}

TEST(TlsConfigCache, ReasonListsLoadErrors) {
  TlsConfigCache cache([] {
    return PlatformRoots{.certificates = {}, .errors = {"cannot open /x: no such file", "second"}};
  });
  EXPECT_EQ(cache.get().fallback_reason,
            "platform store held no usable roots (0 offered); cannot open /x: no such file, second");
}

TEST(TlsConfigCache, KeepsTheFirstPlatformConfigurationForGood) {
  auto ca = quorval::testing::TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  std::atomic<int> reads = 0;
  std::atomic<bool> store_emptied = false;
  TlsConfigCache cache([&] {
    ++reads;
    if (store_emptied) return PlatformRoots{};
    // One bad certificate is skipped silently; the good one makes the store.
    return PlatformRoots{.certificates = {{0x01, 0x02}, der_of(ca->ca_cert_pem())}, .errors = {"ignored"}};
  });

  DefaultTlsConfig first = cache.get();
  EXPECT_FALSE(first.fallback_reason);
  EXPECT_EQ(first.config.root_count(), 1u);

  store_emptied = true;
  DefaultTlsConfig later = cache.get();
  EXPECT_FALSE(later.fallback_reason);
  EXPECT_TRUE(later.config.shares_context_with(first.config));
  EXPECT_EQ(reads, 1);
}

TEST(TlsConfigCache, ConcurrentFirstCallersShareOneConfiguration) {
  auto ca = quorval::testing::TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  const auto der = der_of(ca->ca_cert_pem());
  TlsConfigCache cache([&] { return PlatformRoots{.certificates = {der}, .errors = {}}; });

  std::vector<std::optional<TlsConfig>> results(8);
  std::vector<std::thread> threads;
  for (auto& slot : results)
    threads.emplace_back([&cache, &slot] { slot = cache.get().config; });
  for (auto& t : threads)
    t.join();
  for (const auto& result : results)
    EXPECT_TRUE(result->shares_context_with(*results[0]));
}

TEST(TlsConfigCache, DefaultUsesThePlatformStore) {
  DefaultTlsConfig config = default_tls_config();
  EXPECT_FALSE(config.fallback_reason);
  EXPECT_GT(config.config.root_count(), 50u);
  EXPECT_TRUE(default_tls_config().config.shares_context_with(config.config));
}

}  // namespace
}  // namespace quorval::transport::tls
