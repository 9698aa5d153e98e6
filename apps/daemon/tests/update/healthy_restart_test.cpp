// A healthy build restarted again and again after its update: the health
// task ends its probation, so no later start counts towards a rollback.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fakes/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/types/version.hpp"
#include "update/boot_check.hpp"
#include "update/health.hpp"
#include "update/install.hpp"
#include "update/state.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorval::testing::Child;
using test_files::read_file;
using test_files::write_file;

TEST(HealthDelayTest, ComesFromTheEnvironmentOrIsTwoMinutes) {
  EXPECT_EQ(health_delay_from(std::nullopt), 120s);
  EXPECT_EQ(health_delay_from("1"), 1s);
  EXPECT_EQ(health_delay_from(" 0 "), 0s);
  for (const char* odd : {"", "-1", "1.5", "2s", "99999999999"})
    EXPECT_EQ(health_delay_from(odd), 120s) << odd;
}

class HealthyRestartTest : public ::testing::Test {
 protected:
  fs::path binary() const { return home_.keshd_home() / "bin/keshd"; }
  fs::path dir() const { return binary().parent_path(); }
  fs::path pid_file() const { return home_.keshd_home() / "run/keshd.pid"; }

  void SetUp() override {
    fs::create_directories(dir());
    // A link to the built program is the standalone install: both resolve
    // to the same file.
    fs::create_symlink(KESHD_BINARY, binary());
    write_file(sibling(binary(), "old"), "the previous build");
    UpdateState state;
    state.pending = PendingBoot{
        .from_version = "0.4.0", .to_version = std::string(quorval::types::kVersion), .boot_attempts = 0};
    ASSERT_TRUE(save_state(dir(), state));
    home_.set_env("KESHD_UPDATE_HEALTH_SECS", "1");
  }

  // One `keshd start` of the managed binary, kept up until its probation is
  // over, then stopped.
  void start_and_stop() {
    Child daemon = Child::spawn({binary().string(), "start"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool healthy = false;
    while (std::chrono::steady_clock::now() < deadline && daemon.running()) {
      const bool up = fs::exists(pid_file()) && read_file(pid_file()) == std::to_string(daemon.pid());
      if (up && !load_state(dir()).pending) {
        healthy = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(healthy) << "keshd start: " << daemon.out() << daemon.err();
    daemon.stop(10s);
  }

  quorval::testing::TempHome home_;
};

TEST_F(HealthyRestartTest, AHealthyBuildIsNeverRolledBack) {
  for (std::uint32_t start = 0; start < kBootAttempts + 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    start_and_stop();
  }
  // Still the updated build: a rollback would have put keshd.old here.
  ASSERT_TRUE(fs::is_symlink(binary()));
  EXPECT_EQ(fs::read_symlink(binary()), fs::path(KESHD_BINARY));
  EXPECT_EQ(read_file(sibling(binary(), "old")), "the previous build");
  EXPECT_FALSE(fs::exists(sibling(binary(), "failed")));
  const UpdateState state = load_state(dir());
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.skip_version);
}

}  // namespace
}  // namespace keshd::update
