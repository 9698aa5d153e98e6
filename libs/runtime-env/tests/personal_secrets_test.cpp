/*
 * Checks loading of the encrypted personal store, the diagnostics for it, and the split between
 * user keys and internal keys. The cases write a store under a temporary home, some then damage
 * it, and both load_personal_env and diagnose_personal_env_store read the result. When a store
 * cannot be opened, the loader returns an empty map and logs one warning, while the diagnostics
 * carry the same error text. Logging is captured throughout, so silence can be checked as well.
 */
#include "quorval/runtime_env/personal_secrets.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sealing.hpp"

namespace quorval::runtime_env::personal_secrets {
namespace {

namespace fs = std::filesystem;

class PersonalSecretsTest : public ::testing::Test {
 protected:
  fs::path secrets_dir(std::string_view brand = "quorval") const {
    return home_.home() / ("." + std::string(brand)) / "secrets";
  }
  testing::TempHome home_;
  // As the last member it is built after home_ and destroyed before it, so log lines from setting
  // up or removing the home are not captured.
  test::LogCapture log_;
};

TEST_F(PersonalSecretsTest, PathsLieInTheBrandHome) {
  auto paths = SecretStorePaths::for_storage_dir("acme");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->master_key, secrets_dir("acme") / "master.key");
  EXPECT_EQ(paths->blob, secrets_dir("acme") / "personal-secrets.json.enc");
}

TEST_F(PersonalSecretsTest, NoBlobIsAnEmptyStoreWithoutWarning) {
  EXPECT_EQ(load_personal_env(), EnvMap{});
  EXPECT_TRUE(log_.lines().empty());
  PersonalEnvStoreDiagnostics expected;
  expected.storage_dir = "quorval";
  expected.secrets_dir = secrets_dir().string();
  // A missing blob counts as readable, since nothing failed; the fields not set here have to match
  // their defaults.
  expected.blob_readable = true;
  EXPECT_EQ(diagnose_personal_env_store(), expected);
}

TEST_F(PersonalSecretsTest, LoadsStringMembersAndCountsUserKeys) {
  test::write_personal_store(home_.home(), "quorval",
                             R"({"A":"1","B":2,"_team_secret.T1":"s","qv_gateway_token":"g"})");
  // B is dropped because its value is a number, while the internal keys are loaded like any other
  // string.
  EXPECT_EQ(load_personal_env(), (EnvMap{{"A", "1"}, {"_team_secret.T1", "s"}, {"qv_gateway_token", "g"}}));
  const auto report = diagnose_personal_env_store();
  EXPECT_TRUE(report.master_key_exists);
  EXPECT_TRUE(report.blob_exists);
  EXPECT_TRUE(report.blob_readable);
  EXPECT_EQ(report.load_error, std::nullopt);
  EXPECT_EQ(report.key_count, 3u);
  // Only A counts: the other two loaded keys are internal.
  EXPECT_EQ(report.user_key_count, 1u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PersonalSecretsTest, BrandSelectsTheStore) {
  test::write_personal_store(home_.home(), "acme", R"({"ACME":"yes"})");
  // No brand is set yet, so the default brand's store is looked up, and that one does not exist.
  EXPECT_EQ(load_personal_env(), EnvMap{});
  home_.set_env("QUORVAL_BRAND_SHORT_NAME", "acme");
  EXPECT_EQ(load_personal_env(), (EnvMap{{"ACME", "yes"}}));
}

TEST_F(PersonalSecretsTest, OpeningErrors) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const fs::path dir = secrets_dir();
  const std::vector<Case> cases = {
      {"short master key",
       [&] {
         test::write_personal_store(home_.home(), "quorval", "{}");
         // One byte short of the 32 used in the wrong-key case below, so the length check fails
         // before any decryption.
         test::write_file(dir / "master.key", test::random_bytes(31));
       },
       "Invalid master key length"},
      {"missing master key",
       [&] {
         test::write_personal_store(home_.home(), "quorval", "{}");
         fs::remove(dir / "master.key");
       },
       "No such file or directory (os error 2)"},
      {"wrong master key",
       [&] {
         test::write_personal_store(home_.home(), "quorval", "{}");
         // The length is right this time, so the mismatch shows only when the ciphertext is
         // authenticated.
         test::write_file(dir / "master.key", test::random_bytes(32));
       },
       "Failed to decrypt secret blob (authentication failed)"},
      {"array plaintext", [&] { test::write_personal_store(home_.home(), "quorval", R"(["A"])"); },
       "Secret blob JSON must be an object"},
      {"long nonce", [&] { test::write_personal_store(home_.home(), "quorval", "{}", 16); },
       "Invalid nonce length 16"},
      {"bad base64",
       [&] {
         test::write_personal_store(home_.home(), "quorval", "{}");
         // Two base64 characters without "=" are not a full group of four, which the decoder
         // refuses.
         test::write_file(dir / "personal-secrets.json.enc", R"({"nonce_b64":"YQ","ciphertext_b64":""})");
       },
       "Invalid padding"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left behind, so that each error comes from its own
    // preparation.
    fs::remove_all(dir);
    c.prepare();
    // The capture lives through the whole loop, so the new warning is found by comparing counts
    // before and after the load.
    const size_t warnings_before = log_.lines().size();
    EXPECT_EQ(load_personal_env(), EnvMap{}) << c.name;
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), warnings_before + 1) << c.name;
    EXPECT_EQ(
        lines.back(),
        "warning quorval_runtime_env::personal_secrets: Failed to read personal secrets; using empty env "
        "storage_dir=quorval error=\"" +
            c.error + "\"")
        << c.name;

    const auto report = diagnose_personal_env_store();
    EXPECT_FALSE(report.blob_readable) << c.name;
    EXPECT_EQ(report.load_error, c.error) << c.name;
    EXPECT_EQ(report.key_count, 0u) << c.name;
  }
}

TEST_F(PersonalSecretsTest, BlobFileNeedsBothFields) {
  test::write_personal_store(home_.home(), "quorval", "{}");
  test::write_file(secrets_dir() / "personal-secrets.json.enc", R"({"nonce_b64":"AAAAAAAAAAAAAAAA"})");
  auto blob = read_secret_blob(*SecretStorePaths::for_storage_dir("quorval"));
  ASSERT_FALSE(blob.has_value());
  // The object is 32 characters long, so the error points at its closing brace, where the field is
  // known to be missing.
  EXPECT_EQ(blob.error().message, "missing field `ciphertext_b64` at line 1 column 32");
}

TEST(InternalKeys, TeamSecretsAndGatewayToken) {
  EXPECT_TRUE(is_internal_personal_blob_key("qv_gateway_token"));
  EXPECT_TRUE(is_internal_personal_blob_key("_team_secret."));
  EXPECT_TRUE(is_internal_personal_blob_key("_team_secret.T1"));
  // The dot belongs to the prefix, so the bare name is an ordinary user key; the match is also
  // case-sensitive.
  EXPECT_FALSE(is_internal_personal_blob_key("_team_secret"));
  EXPECT_FALSE(is_internal_personal_blob_key("QV_GATEWAY_TOKEN"));
  EXPECT_EQ(count_user_personal_env_keys({{"A", "1"}, {"_team_secret.x", "2"}, {"qv_gateway_token", "3"}}),
            1u);
}

}  // namespace
}  // namespace quorval::runtime_env::personal_secrets
