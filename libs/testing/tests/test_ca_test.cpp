#include "quorval/testing/test_ca.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server certificate alone, for `openssl verify`, which checks only the
// first certificate of a file.
fs::path write_leaf(const TestCa& ca, const fs::path& dir) {
  fs::path leaf = dir / "leaf.pem";
  write_text(leaf, ca.server_cert_pem());
  return leaf;
}

RunResult verify(const fs::path& ca_file, const fs::path& leaf, std::vector<std::string> name_check) {
  std::vector<std::string> argv = {"openssl",   "verify",  "-x509_strict",  "-purpose",
                                   "sslserver", "-CAfile", ca_file.string()};
  argv.insert(argv.end(), name_check.begin(), name_check.end());
  argv.push_back(leaf.string());
  return run(argv);
}

TEST(TestCa, WritesPemFilesWithAnOwnerOnlyKey) {
  TempHome home;
  auto ca = TestCa::create();
  ASSERT_TRUE(ca.has_value()) << ca.error().message;

  EXPECT_EQ(slurp(ca->ca_cert_path()), ca->ca_cert_pem());
  EXPECT_EQ(slurp(ca->server_chain_path()), ca->server_cert_pem() + ca->ca_cert_pem());
  EXPECT_EQ(slurp(ca->server_key_path()), ca->server_key_pem());
  EXPECT_EQ(fs::status(ca->server_key_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(ca->ca_cert_pem().starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(ca->server_key_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // The key really belongs to the certificate.
  auto from_key = run({"openssl", "pkey", "-pubout", "-in", ca->server_key_path().string()});
  auto from_cert =
      run({"openssl", "x509", "-pubkey", "-noout", "-in", write_leaf(*ca, home.home()).string()});
  ASSERT_EQ(from_key.exit_code, 0) << from_key.err;
  EXPECT_EQ(from_key.out, from_cert.out);
}

TEST(TestCa, ServerCertificateVerifiesForEachOfItsNames) {
  TempHome home;
  auto ca = TestCa::create({.extra_dns_names = {"broker.quorval.test", "api.quorval.test"}});
  ASSERT_TRUE(ca.has_value()) << ca.error().message;
  fs::path leaf = write_leaf(*ca, home.home());

  const std::vector<std::vector<std::string>> accepted = {
      {"-verify_hostname", "localhost"},
      {"-verify_ip", "127.0.0.1"},
      {"-verify_ip", "::1"},
      {"-verify_hostname", "broker.quorval.test"},
      {"-verify_hostname", "api.quorval.test"},
  };
  for (const auto& check : accepted) {
    auto r = verify(ca->ca_cert_path(), leaf, check);
    EXPECT_EQ(r.exit_code, 0) << check[1] << ": " << r.out << r.err;
  }
  const std::vector<std::vector<std::string>> refused = {
      {"-verify_hostname", "other.quorval.test"},
      {"-verify_ip", "127.0.0.2"},
  };
  for (const auto& check : refused) {
    auto r = verify(ca->ca_cert_path(), leaf, check);
    EXPECT_NE(r.exit_code, 0) << check[1] << " should not match";
    EXPECT_NE((r.out + r.err).find("mismatch"), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(ca->dns_names(),
            (std::vector<std::string>{"localhost", "broker.quorval.test", "api.quorval.test"}));
}

TEST(TestCa, SecondCaIsUnrelated) {
  TempHome home;
  auto first = TestCa::create();
  auto second = TestCa::create();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(first->dir(), second->dir());
  EXPECT_NE(first->ca_cert_pem(), second->ca_cert_pem());

  fs::path first_leaf = write_leaf(*first, first->dir());
  fs::path second_leaf = write_leaf(*second, second->dir());
  EXPECT_EQ(verify(second->ca_cert_path(), second_leaf, {}).exit_code, 0);
  auto crossed = verify(second->ca_cert_path(), first_leaf, {});
  EXPECT_NE(crossed.exit_code, 0);
  EXPECT_NE((crossed.out + crossed.err).find("unable to get local issuer certificate"), std::string::npos)
      << crossed.out << crossed.err;
  EXPECT_NE(verify(first->ca_cert_path(), second_leaf, {}).exit_code, 0);
}

TEST(TestCa, UsesTheGivenDirectoryAndRemovesOnlyItsOwn) {
  TempHome home;
  fs::path given = home.home() / "certs";
  fs::path owned;
  {
    auto in_given = TestCa::create({.dir = given});
    ASSERT_TRUE(in_given.has_value()) << in_given.error().message;
    EXPECT_EQ(in_given->ca_cert_path(), given / "ca.pem");
    EXPECT_EQ(in_given->server_chain_path(), given / "server.pem");
    EXPECT_EQ(in_given->server_key_path(), given / "server.key");

    auto in_temp = TestCa::create();
    ASSERT_TRUE(in_temp.has_value()) << in_temp.error().message;
    owned = in_temp->dir();
    // Moving hands the directory over instead of removing it early.
    TestCa moved = std::move(*in_temp);
    EXPECT_TRUE(fs::exists(moved.ca_cert_path()));
  }
  EXPECT_TRUE(fs::exists(given / "ca.pem"));
  EXPECT_FALSE(fs::exists(owned));
}

}  // namespace
}  // namespace quorval::testing
