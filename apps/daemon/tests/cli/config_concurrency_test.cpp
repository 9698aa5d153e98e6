// Concurrent `keshd config` edits, run as separate processes the way several
// shells or scripts would run them against one home.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/daemon_config.hpp"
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

}  // namespace
}  // namespace keshd::config_concurrency_tests
