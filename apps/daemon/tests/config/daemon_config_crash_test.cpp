// Killing a process in the middle of saving daemon.toml never leaves a file
// that is neither the old content nor the new one.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "save_loop_contents.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;

TEST(DaemonConfigCrashSafety, AKilledSaveLeavesTheOldOrTheNewContent) {
  quorval::testing::TempHome home;
  const fs::path path = home.keshd_home() / "daemon.toml";
  const DaemonConfig first = testing::save_loop_content(0);
  const DaemonConfig second = testing::save_loop_content(1);
  ASSERT_TRUE(first.save(path).has_value());

  // A fixed seed keeps a failure reproducible; the kill lands anywhere in
  // the first few dozen milliseconds of saving.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  int seen_first = 0;
  int seen_second = 0;
  for (int round = 0; round < 200; ++round) {
    auto child = quorval::testing::Child::spawn({CONFIG_SAVE_LOOP, path.string(), "1000000"});
    ASSERT_TRUE(child.wait_for_output("saving", std::chrono::seconds(30))) << child.err();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child.signal(SIGKILL);
    auto ended = child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(ended.has_value()) << "round " << round;
    ASSERT_EQ(ended->signal, SIGKILL) << "round " << round << ": " << child.err();

    auto loaded = DaemonConfig::load(path);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().message();
    if (*loaded == first) {
      ++seen_first;
    } else if (*loaded == second) {
      ++seen_second;
    } else {
      FAIL() << "round " << round << " left a file that is neither content";
    }
  }
  // Both contents were caught, so the kills did land between and during saves.
  EXPECT_GT(seen_first, 0);
  EXPECT_GT(seen_second, 0);
}

}  // namespace
}  // namespace keshd::config
