// Concurrent `keshd config` edits, run as separate processes the way several
// shells or scripts would run them against one home.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "config/home_tree.hpp"
#include "config/team_config.hpp"
#include "core/error.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config_concurrency_tests {
namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 8;
constexpr int kSetsEach = 15;

TEST(ConfigConcurrency, ConcurrentSetsOfDifferentKeysAllLand) {
  quorval::testing::TempHome home;
  ASSERT_TRUE(config::DaemonConfig::bootstrap().save(home.keshd_home() / "daemon.toml").has_value());

  // Each writer sets its own key to 1..N in turn and stops at the first
  // failure, so a set reported failed shows as a non-zero exit.
  std::vector<quorval::testing::Child> writers;
  for (int i = 0; i < kWriters; ++i) {
    const std::string script = "for n in $(seq 1 " + std::to_string(kSetsEach) +
                               "); do \"$0\" config set t.k" + std::to_string(i) +
                               " $n >/dev/null || exit 1; done";
    writers.push_back(quorval::testing::Child::spawn({"/bin/sh", "-c", script, KESHD_BINARY},
                                                     {.timeout = std::chrono::minutes(5)}));
  }
  for (int i = 0; i < kWriters; ++i) {
    auto done = writers[i].wait(std::chrono::minutes(5));
    ASSERT_TRUE(done.has_value()) << "writer " << i;
    EXPECT_EQ(done->exit_code, 0) << "writer " << i << ": " << done->err;
  }

  auto loaded = quorval::testing::run({KESHD_BINARY, "config", "get", "t"});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.out;
  for (int i = 0; i < kWriters; ++i) {
    const std::string expected = "\"k" + std::to_string(i) + "\":" + std::to_string(kSetsEach);
    EXPECT_NE(loaded.out.find(expected), std::string::npos) << expected << " in " << loaded.out;
  }
}

// A removal of a channel racing edits of other channels stays removed, its
// token with it: the team file and its secret map change under one lock.
TEST(ConfigConcurrency, ARemovedChannelStaysRemovedWhileOtherChannelsChange) {
  quorval::testing::TempHome home;
  ASSERT_TRUE(config::DaemonConfig::bootstrap().save(home.keshd_home() / "daemon.toml").has_value());

  // A channel table needs `enabled` before its token can be set.
  ASSERT_EQ(
      quorval::testing::run({KESHD_BINARY, "config", "set", "channels.kook.enabled", "false"}).exit_code, 0);
  const std::string remover =
      "for n in $(seq 1 10); do "
      "\"$0\" config set channels.discord \"{ enabled = true, bot_token = \\\"tok$n\\\" }\" >/dev/null || "
      "exit 1; "
      "\"$0\" config rm channels.discord >/dev/null || exit 1; done";
  std::vector<quorval::testing::Child> writers;
  writers.push_back(quorval::testing::Child::spawn({"/bin/sh", "-c", remover, KESHD_BINARY},
                                                   {.timeout = std::chrono::minutes(5)}));
  // Each of these ends with n = 10: true, and the token "k10".
  for (const std::string& value_of_n :
       {std::string("channels.kook.enabled $([ $((n % 2)) = 0 ] && echo true || echo false)"),
        std::string("team_share.auto_sync $([ $((n % 2)) = 0 ] && echo true || echo false)"),
        std::string("channels.kook.bot_token k$n")}) {
    const std::string script =
        "for n in $(seq 1 10); do \"$0\" config set " + value_of_n + " >/dev/null || exit 1; done";
    writers.push_back(quorval::testing::Child::spawn({"/bin/sh", "-c", script, KESHD_BINARY},
                                                     {.timeout = std::chrono::minutes(5)}));
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    auto done = writers[i].wait(std::chrono::minutes(5));
    ASSERT_TRUE(done.has_value()) << "writer " << i;
    EXPECT_EQ(done->exit_code, 0) << "writer " << i << ": " << done->err;
  }

  const Layout layout(home.keshd_home());
  const std::string team = config::home_tree::active_team(layout);
  EXPECT_NE(quorval::testing::run({KESHD_BINARY, "config", "get", "channels.discord"}).exit_code, 0);
  auto secrets = config::team_config::load_secret_map(layout, team);
  ASSERT_TRUE(secrets.has_value()) << secrets.error().message;
  EXPECT_FALSE(secrets->contains("channels.discord.bot_token"));
  EXPECT_EQ(secrets->at("channels.kook.bot_token"), "k10");
  const auto kook = quorval::testing::run({KESHD_BINARY, "config", "get", "channels.kook.enabled"});
  EXPECT_NE(kook.out.find("true"), std::string::npos) << kook.out;
}

}  // namespace
}  // namespace keshd::config_concurrency_tests
