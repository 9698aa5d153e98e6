/*
 * Checks how a team's env secret is found and which directories may hold team secret files. The
 * fixture keeps a workspace inside a temporary home, and the cases write a brand's workspace JSON
 * and a personal store there before calling the resolver. The expected order is a non-blank
 * `envSecret` from the workspace configuration first, then the `_team_secret.<id>` entry of the
 * personal store.
 */
#include "quorval/runtime_env/env_catalog.hpp"

#include <gtest/gtest.h>

#include "quorval/testing/temp_home.hpp"
#include "sealing.hpp"

namespace quorval::runtime_env::env_catalog {
namespace {

namespace fs = std::filesystem;

class TeamSecretTest : public ::testing::Test {
 protected:
  // Brand acme gives ws/.acme/acme.json, so files of several brands can sit side by side in one
  // test.
  void write_config(std::string_view json, std::string_view brand = "quorval") {
    test::write_file(ws_ / ("." + std::string(brand)) / (std::string(brand) + ".json"), json);
  }
  testing::TempHome home_;
  // Must stay below home_, because its initialiser reads home_ and members are built in
  // declaration order.
  fs::path ws_ = home_.home() / "ws";
};

TEST_F(TeamSecretTest, WorkspaceConfigurationNamesTheSecret) {
  write_config(R"({"team":{"envSecret":"  abc  "}})");
  EXPECT_EQ(resolve_team_env_secret(ws_, std::nullopt, std::nullopt), "abc");
}

TEST_F(TeamSecretTest, FallsBackToThePersonalStore) {
  write_config(R"({"team":{"envSecret":"   "}})");
  test::write_personal_store(home_.home(), "quorval",
                             R"({"_team_secret.T1":" stored ","_team_secret.T2":"  "})");
  // A stored value comes back with its blanks intact, while a configured one is trimmed.
  EXPECT_EQ(resolve_team_env_secret(ws_, "T1", std::nullopt), " stored ");
  EXPECT_EQ(resolve_team_env_secret(ws_, "T2", std::nullopt), std::nullopt);  // blank value
  EXPECT_EQ(resolve_team_env_secret(ws_, "T3", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_team_env_secret(ws_, " ", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_team_env_secret(ws_, std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(TeamSecretTest, UnusableConfigurationsAreSkipped) {
  test::write_personal_store(home_.home(), "quorval", R"({"_team_secret.T1":"s"})");
  // Broken JSON, a wrong type at any level and a missing key all let the lookup go on to the
  // store.
  for (std::string_view config :
       {R"(not json)", R"([1])", R"({"team":"x"})", R"({"team":{"envSecret":5}})", R"({"team":{}})"}) {
    write_config(config);
    EXPECT_EQ(resolve_team_env_secret(ws_, "T1", std::nullopt), "s") << config;
  }
}

TEST_F(TeamSecretTest, BrandChoosesConfigurationAndStore) {
  write_config(R"({"team":{"envSecret":"legacy"}})");
  test::write_personal_store(home_.home(), "acme", R"({"_team_secret.T1":"acme-store"})");
  // Another brand reads the default brand's workspace file as a fallback.
  EXPECT_EQ(resolve_team_env_secret(ws_, "T1", " acme "), "legacy");
  // Once acme has its own file, the default brand's "legacy" is out of reach, even though the new
  // file names no secret.
  write_config(R"({"team":{}})", "acme");
  EXPECT_EQ(resolve_team_env_secret(ws_, "T1", "acme"), "acme-store");
  // A brand that is not one path component is not used to find a store.
  EXPECT_EQ(resolve_team_env_secret(ws_, "T1", "../.acme"), "legacy");
}

TEST(SecretDirs, CandidatesInOrderWithoutDuplicates) {
  const fs::path ws = "/ws";
  EXPECT_EQ(team_secrets_dir_candidates_workspace(ws, "quorval-team"),
            (std::vector<fs::path>{"/ws/quorval-team/_secrets", "/ws/palvenor/_secrets"}));
  EXPECT_EQ(
      team_secrets_dir_candidates_workspace(ws, "shared"),
      (std::vector<fs::path>{"/ws/quorval-team/_secrets", "/ws/shared/_secrets", "/ws/palvenor/_secrets"}));
  // The given name equals a fixed candidate here, so it is listed once.
  EXPECT_EQ(team_secrets_dir_candidates_workspace(ws, "palvenor"),
            (std::vector<fs::path>{"/ws/quorval-team/_secrets", "/ws/palvenor/_secrets"}));
  EXPECT_EQ(team_secrets_dir_candidates_workspace(ws, "../outside"),
            (std::vector<fs::path>{"/ws/quorval-team/_secrets", "/ws/palvenor/_secrets"}));
}

}  // namespace
}  // namespace quorval::runtime_env::env_catalog
