// The boot check of an updated standalone keshd, on real files.

#include "update/boot_check.hpp"
#include "fakes/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorval/testing/temp_home.hpp"
#include "update/state.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;

class BootCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    write_file(binary(), "new build");
    write_file(bin_ / "keshd.old", "old build");
  }
  fs::path binary() const { return bin_ / "keshd"; }
  void pending(std::uint32_t attempts, std::string to = "2.0.0") {
    UpdateState state;
    state.pending =
        PendingBoot{.from_version = "1.0.0", .to_version = std::move(to), .boot_attempts = attempts};
    ASSERT_TRUE(save_state(bin_, state).has_value());
  }

  quorval::testing::TempHome home_;
  fs::path bin_ = home_.keshd_home() / "bin";
};

TEST_F(BootCheckTest, NoRecordNoChange) {
  EXPECT_EQ(boot_check(binary(), "2.0.0"), std::nullopt);
  EXPECT_FALSE(fs::exists(bin_ / kStateFileName));
}

TEST_F(BootCheckTest, CountsThreeAttemptsThenRollsBack) {
  pending(0);
  for (std::uint32_t attempt = 1; attempt <= kBootAttempts; ++attempt) {
    EXPECT_EQ(boot_check(binary(), "2.0.0"), std::nullopt);
    EXPECT_EQ(load_state(bin_).pending->boot_attempts, attempt);
  }
  auto rollback = boot_check(binary(), "2.0.0");
  ASSERT_TRUE(rollback.has_value());
  EXPECT_EQ(*rollback, (BootRollback{.failed = "2.0.0", .restored = "1.0.0", .binary = binary()}));
  EXPECT_EQ(read_file(binary()), "old build");
  EXPECT_EQ(read_file(bin_ / "keshd.failed"), "new build");
  EXPECT_FALSE(fs::exists(bin_ / "keshd.old"));
  const UpdateState after = load_state(bin_);
  EXPECT_FALSE(after.pending.has_value());
  EXPECT_EQ(after.skip_version, "2.0.0");
}

TEST_F(BootCheckTest, StaleRecordIsCleared) {
  pending(2, "9.9.9");
  EXPECT_EQ(boot_check(binary(), "2.0.0"), std::nullopt);
  EXPECT_FALSE(load_state(bin_).pending.has_value());
  EXPECT_EQ(read_file(binary()), "new build");
}

TEST_F(BootCheckTest, NoBackupStopsWatchingAndKeepsTheNewBuild) {
  fs::remove(bin_ / "keshd.old");
  pending(kBootAttempts);
  EXPECT_EQ(boot_check(binary(), "2.0.0"), std::nullopt);
  EXPECT_FALSE(load_state(bin_).pending.has_value());
  EXPECT_EQ(read_file(binary()), "new build");
}

TEST_F(BootCheckTest, HealthyMarkClearsOnlyTheRunningVersionsRecord) {
  pending(1);
  mark_boot_healthy_at(binary(), "1.5.0");
  EXPECT_TRUE(load_state(bin_).pending.has_value());
  mark_boot_healthy_at(binary(), "2.0.0");
  EXPECT_FALSE(fs::exists(bin_ / kStateFileName));
}

}  // namespace
}  // namespace keshd::update
