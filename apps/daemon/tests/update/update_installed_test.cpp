// One whole update of the standalone binary against a loopback channel.

#include <gtest/gtest.h>

#include "fakes/release_channel.hpp"
#include "quorval/testing/temp_home.hpp"
#include "update/install.hpp"
#include "update/state.hpp"
#include "update/update.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;
using update_tests::block_on;
using update_tests::fake_build;
using update_tests::read_file;
using update_tests::ReleaseChannel;
using update_tests::write_file;

// Each test gets its own home, installed binary and release channel. The installed file is plain
// text that names no version, so the 0.4.1-beta.135 the tests expect as the running version does
// not come from it.
class UpdateInstalledTest : public ::testing::Test {
 protected:
  fs::path binary() const { return home_.keshd_home() / "bin/keshd"; }
  void SetUp() override { write_file(binary(), "the running build"); }

  // Blocks until the whole update has ended. With the defaults, an older or equal version is not
  // installed and a recorded skip is disregarded.
  std::expected<UpdateOutcome, UpdateError> update(bool force = false, bool honour_skip = false) {
    return block_on(update_installed(binary(), channel_.base(), force, honour_skip));
  }

  quorval::testing::TempHome home_;
  ReleaseChannel channel_;
};

TEST_F(UpdateInstalledTest, InstallsANewerVersionAndRecordsItsProbation) {
  // The skip names another version than the one offered; a successful install is expected to clear
  // it all the same.
  write_file(binary().parent_path() / "update-state.json", R"({"skip_version": "0.4.0"})");
  // The blank, the "v" and the line break must be gone from the version reported and recorded
  // below.
  channel_.publish(" v0.4.2\n", fake_build("0.4.2"));

  auto outcome = update();
  ASSERT_TRUE(outcome) << outcome.error().joined();
  const auto* installed = std::get_if<Installed>(&*outcome);
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->from, "0.4.1-beta.135");
  EXPECT_EQ(installed->to, "0.4.2");
  EXPECT_EQ(read_file(binary()), fake_build("0.4.2"));
  // The replaced binary is kept beside the new one under the "old" sibling name.
  EXPECT_EQ(read_file(sibling(binary(), "old")), "the running build");

  const UpdateState state = load_state(binary().parent_path());
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->from_version, "0.4.1-beta.135");
  EXPECT_EQ(state.pending->to_version, "0.4.2");
  // The record starts at zero attempts; installing does not count as a boot.
  EXPECT_EQ(state.pending->boot_attempts, 0u);
  EXPECT_FALSE(state.skip_version);
}

TEST_F(UpdateInstalledTest, TheRunningVersionIsUpToDateWithoutADownload) {
  // A matching build is on offer, so the zero downloads below come from the version comparison and
  // not from a missing build.
  channel_.publish("0.4.1-beta.135", fake_build("0.4.1-beta.135"));
  auto outcome = update();
  ASSERT_TRUE(outcome);
  const auto* current = std::get_if<UpToDate>(&*outcome);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->current, "0.4.1-beta.135");
  EXPECT_EQ(current->latest, "0.4.1-beta.135");
  EXPECT_EQ(channel_.downloads(), 0u);
  EXPECT_EQ(read_file(binary()), "the running build");
}

TEST_F(UpdateInstalledTest, ForceInstallsEvenAnOlderVersion) {
  // 0.4.0 is below the running version, so without force this would end as UpToDate.
  channel_.publish("0.4.0", fake_build("0.4.0"));
  auto outcome = update(/*force=*/true);
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(std::get<Installed>(*outcome).to, "0.4.0");
  EXPECT_EQ(read_file(binary()), fake_build("0.4.0"));
}

TEST_F(UpdateInstalledTest, AVersionThatDoesNotReadIsUpToDate) {
  // An unreadable version is not an error. It does not count as newer, and its text is handed back
  // as the latest version.
  channel_.publish("latest", fake_build("latest"));
  auto outcome = update();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<UpToDate>(*outcome).latest, "latest");
}

TEST_F(UpdateInstalledTest, ASkippedVersionIsHonouredOnlyWhenAsked) {
  write_file(binary().parent_path() / "update-state.json", R"({"skip_version": "0.4.2"})");
  channel_.publish("0.4.2", fake_build("0.4.2"));

  // The same channel and state file serve both calls, so honour_skip alone decides between Skipped
  // and Installed.
  auto skipped = update(false, /*honour_skip=*/true);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(std::get<Skipped>(*skipped).version, "0.4.2");
  EXPECT_EQ(channel_.downloads(), 0u);

  auto installed = update(false, /*honour_skip=*/false);
  ASSERT_TRUE(installed) << installed.error().joined();
  EXPECT_EQ(std::get<Installed>(*installed).to, "0.4.2");
  // Installing the skipped version removes the skip, so it no longer stands in the state.
  EXPECT_FALSE(load_state(binary().parent_path()).skip_version);
}

TEST_F(UpdateInstalledTest, AMissingBuildFailsOnlyAfterTheVersionCheck) {
  channel_.publish("0.4.2", fake_build("0.4.2"), "macos-x86_64");
  auto outcome = update();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "keshd 0.4.2 has no build for linux-x86_64");

  // The build for this platform is still missing, but the version equals the running one, so the
  // update succeeds before a build is looked up.
  channel_.publish("0.4.1-beta.135", fake_build("0.4.1-beta.135"), "macos-x86_64");
  EXPECT_TRUE(update());
}

TEST_F(UpdateInstalledTest, ACorruptDownloadChangesNothing) {
  // The manifest keeps describing the published bytes while the file served is exchanged
  // afterwards. As both have the same length, comparing sizes would not notice; the contents have
  // to be checked.
  const std::string path = channel_.publish("0.4.2", fake_build("0.4.2"));
  channel_.set_file(path, fake_build("0.4.X"));  // same size, other bytes
  auto outcome = update();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("does not match the manifest's"), std::string::npos);
  EXPECT_EQ(read_file(binary()), "the running build");
  // Neither a backup nor a state file exists, so the check of the download comes before both are
  // written.
  EXPECT_FALSE(fs::exists(sibling(binary(), "old")));
  EXPECT_FALSE(fs::exists(binary().parent_path() / "update-state.json"));
}

// The pending boot is recorded before the swap; a swap that fails puts the
// state back as it was, so no record names a build that never arrived.
TEST_F(UpdateInstalledTest, AFailedSwapLeavesTheStateAsItWas) {
  const fs::path state_file = binary().parent_path() / "update-state.json";
  write_file(state_file, R"({"skip_version": "0.4.0"})");
  // This build is a script that deletes its own file and then prints the expected version line.
  // Running it before the swap therefore succeeds but leaves nothing to move, which makes the move
  // itself the step that fails.
  channel_.publish("0.4.2", "#!/bin/sh\nrm -f -- \"$0\"\necho 'keshd 0.4.2'\n");
  auto outcome = update();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "move the new binary into " + binary().string());
  EXPECT_EQ(read_file(binary()), "the running build");
  const UpdateState state = load_state(binary().parent_path());
  // The earlier skip is back and the pending boot is gone: the state was restored, not just
  // cleared.
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.skip_version, "0.4.0");
}

}  // namespace
}  // namespace keshd::update
