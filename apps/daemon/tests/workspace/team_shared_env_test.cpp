// The team's shared variables of a workspace, opened from real sealed files
// in the team's folders, including files that are not what they claim.

#include "workspace/team_shared_env.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/secret_store.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/sealing.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::team_shared_env {
namespace {

namespace fs = std::filesystem;

// Works on variables sealed under secret_, which SetUp also stores for team t1 so that load() can
// open them. The three folder members are the places a variable may come from; a test creates just
// the ones it writes to.
class TeamSharedEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    store_secret(secret_.hex_text());
  }
  // Saves a new record for t1, so a test can call it again to swap the secret, or pass nullopt to
  // leave the team without one.
  void store_secret(std::optional<std::string> secret) {
    config::secret_store::TeamSecrets record;
    record.oss_team_secret = std::move(secret);
    ASSERT_TRUE(config::secret_store::SecretStore(layout_).save("t1", record).has_value());
  }
  // The file key and the variable name are separate: the key just names the file, and tests let
  // them differ to show which of the two is used.
  void variable(const fs::path& dir, const std::string& file_key, const std::string& name,
                const std::string& value) const {
    test_sealing::write_team_variable(dir / (file_key + ".enc.json"), secret_, name, value);
  }
  TeamEnvLoadDiagnostics load(std::optional<std::string> team = std::string("t1")) const {
    return load_team_env_for_workspace_detailed(layout_, workspace_, team);
  }

  // Declared first because layout_ and the paths below are built from it.
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  fs::path workspace_ = home_.home() / "repo";
  // This path and cloud_ are spelled out by hand instead of being asked of layout_, so a change of
  // the folder layout shows up as failing tests.
  fs::path shared_ = home_.keshd_home() / "teams" / "t1" / "shared" / "quorval-team" / "_secrets";
  fs::path cloud_ = home_.keshd_home() / "teams" / "t1" / "state" / "cloud" / "_secrets";
  fs::path in_workspace_ = workspace_ / "quorval-team" / "_secrets";
  test_sealing::TeamSecret secret_;
};

TEST_F(TeamSharedEnv, TheCloudCacheWinsAndEveryOverrideIsNamedOnce) {
  variable(shared_, "SHARED", "SHARED", "from-shared");
  variable(shared_, "ONLY_SHARED", "ONLY_SHARED", "s");
  variable(in_workspace_, "SHARED", "SHARED", "from-workspace");
  // Here the file key differs from the name, yet this value replaces the others: overriding goes
  // by the name inside the file. SHARED is found in three folders and so replaced twice, but
  // listed once among the overridden keys.
  variable(cloud_, "cloud-key-1", "SHARED", "from-cloud");

  const TeamEnvLoadDiagnostics result = load();
  EXPECT_EQ(result.env, (EnvMap{{"ONLY_SHARED", "s"}, {"SHARED", "from-cloud"}}));
  EXPECT_EQ(result.sources.at("SHARED"), (cloud_ / "cloud-key-1.enc.json").string());
  EXPECT_EQ(result.sources.at("ONLY_SHARED"), (shared_ / "ONLY_SHARED.enc.json").string());
  EXPECT_EQ(result.overridden_keys, std::vector<std::string>{"SHARED"});
  EXPECT_TRUE(result.unresolved_keys.empty());
}

TEST_F(TeamSharedEnv, LowerCaseNamesGetAnUpperCaseAliasThatNeverReplacesAName) {
  variable(cloud_, "a", "api_token", "lower");
  variable(cloud_, "b", "db_url", "db");
  variable(cloud_, "c", "DB_URL", "upper");
  const TeamEnvLoadDiagnostics result = load();
  EXPECT_EQ(result.env.at("api_token"), "lower");
  EXPECT_EQ(result.env.at("API_TOKEN"), "lower");
  EXPECT_EQ(result.env.at("DB_URL"), "upper");
  // The alias is in env but has no source entry, since no file supplied that name.
  EXPECT_FALSE(result.sources.contains("API_TOKEN"));
}

// Reserved names match in any letter case, as the mixed-case k3 shows. Their files open properly,
// so dropping them must not report k1 to k3 as unresolved.
TEST_F(TeamSharedEnv, ReservedNamesAreNeitherVariablesNorUnresolved) {
  variable(cloud_, "k1", "QV_API_KEY", "x");
  variable(cloud_, "k2", "qv_gateway_token", "y");
  variable(cloud_, "k3", "Qv_Gateway_Token", "z");
  variable(cloud_, "k4", "KEPT", "v");
  const TeamEnvLoadDiagnostics result = load();
  EXPECT_EQ(result.env, (EnvMap{{"KEPT", "v"}}));
  EXPECT_TRUE(result.unresolved_keys.empty());
}

TEST_F(TeamSharedEnv, FilesThatAreNotSealedVariablesAreUnresolvedWithoutBlocking) {
  fs::create_directories(cloud_);
  ASSERT_EQ(::mkfifo((cloud_ / "fifo.enc.json").c_str(), 0600), 0);  // no writer: must not block
  fs::create_directories(cloud_ / "dir.enc.json");
  // Reading this device never reaches an end, so it has to be turned away before its content is
  // read whole.
  fs::create_symlink("/dev/zero", cloud_ / "device.enc.json");
  test_files::write_file(cloud_ / "huge.enc.json", std::string(2 * 1024 * 1024, '{'));
  test_files::write_file(cloud_ / "garbage.enc.json", "not json");
  test_files::write_file(cloud_ / ".enc.json", "{}");
  test_files::write_file(cloud_ / "secret.json", "{}");
  test_files::write_file(cloud_ / "x.enc.json.bak", "{}");
  // Sealed under another team's secret.
  test_sealing::write_team_variable(cloud_ / "foreign.enc.json", test_sealing::TeamSecret{}, "FOREIGN", "v");
  variable(cloud_, "good", "GOOD", "v");

  const TeamEnvLoadDiagnostics result = load();
  EXPECT_EQ(result.env, (EnvMap{{"GOOD", "v"}}));
  // An unopened file cannot tell its variable's name, so it is reported by file name without
  // .enc.json: "foreign", not "FOREIGN", and an empty string for the file named just .enc.json.
  // secret.json and x.enc.json.bak lack the ending and are not considered at all.
  EXPECT_EQ(result.unresolved_keys,
            (std::vector<std::string>{"", "device", "dir", "fifo", "foreign", "garbage", "huge"}));
}

// The key of a broken file is compared with the names that were loaded. TOKEN is broken in two
// folders but supplied by the third, so nothing is missing; once the good file is gone, the two
// failures merge into one entry.
TEST_F(TeamSharedEnv, ABrokenFileIsNotUnresolvedWhenAnotherFolderSuppliesTheName) {
  test_files::write_file(shared_ / "TOKEN.enc.json", "not json");
  test_files::write_file(in_workspace_ / "TOKEN.enc.json", "still not json");
  variable(cloud_, "TOKEN", "TOKEN", "v");
  const TeamEnvLoadDiagnostics result = load();
  EXPECT_EQ(result.env.at("TOKEN"), "v");
  EXPECT_TRUE(result.unresolved_keys.empty());

  fs::remove(cloud_ / "TOKEN.enc.json");
  EXPECT_EQ(load().unresolved_keys, std::vector<std::string>{"TOKEN"});  // listed once
}

TEST_F(TeamSharedEnv, WithoutASecretNothingIsReadAndOnlyATeamCallerIsWarned) {
  store_secret(std::nullopt);
  // A well-sealed variable is in place, so the empty results below come from the missing secret
  // and not from empty folders.
  variable(cloud_, "A", "A", "v");
  {
    keshd::testing::LogCapture log;
    EXPECT_EQ(load(), TeamEnvLoadDiagnostics{});
    EXPECT_EQ(log.count("team env secret missing"), 1) << log.text();
  }
  {
    keshd::testing::LogCapture log;
    EXPECT_EQ(load(std::nullopt), TeamEnvLoadDiagnostics{});
    EXPECT_EQ(log.count("team env secret missing"), 0) << log.text();
  }
}

TEST_F(TeamSharedEnv, AnUnusableSecretSkipsEveryExistingFolderWithAWarning) {
  variable(shared_, "A", "A", "v");
  variable(cloud_, "B", "B", "v");
  // Cutting the hex text to 63 characters leaves an odd count, which cannot be decoded into whole
  // bytes.
  store_secret(secret_.hex_text().substr(0, 63));
  keshd::testing::LogCapture log;
  EXPECT_EQ(load(), TeamEnvLoadDiagnostics{});
  // Two warnings for two folders: the shared and the cloud one exist, while the workspace's was
  // not created and stays silent.
  EXPECT_EQ(log.count("failed to load team shared environment variables"), 2) << log.text();
  // The warning must not repeat the secret, even an unusable one.
  EXPECT_EQ(log.text().find(secret_.hex_text().substr(0, 63)), std::string::npos);
}

TEST(NormalizeEnvMap, AddsAliasesOnlyWhereNoNameIsTaken) {
  // "a" gains the alias A with value 1. "c" would become C, but C is already a name of its own and
  // keeps 4.
  EXPECT_EQ(normalize_env_map({{"a", "1"}, {"B", "2"}, {"c", "3"}, {"C", "4"}}),
            (EnvMap{{"A", "1"}, {"B", "2"}, {"C", "4"}, {"a", "1"}, {"c", "3"}}));
}

}  // namespace
}  // namespace keshd::workspace::team_shared_env
