/*
 * Saves and loads the update state through a real update-state.json in a temporary home.
 * save_state turns a state into the file or removes the file, and load_state turns it back, with
 * the empty state standing for whatever cannot be read. The tests compare raw text, file mode and
 * folder contents as well as loaded values, so the format on disk and the clean-up of the
 * temporary file are fixed too.
 */
#include "update/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "quorval/fileio/fault.hpp"

#include "fakes/release_channel.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;
using update_tests::read_file;
using update_tests::write_file;

class UpdateStateTest : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.keshd_home() / "bin"; }
  fs::path file() const { return dir() / "update-state.json"; }
  // The folder has to exist first: directory_iterator throws on a missing one, and mkfifo cannot
  // create parents.
  void SetUp() override { fs::create_directories(dir()); }
  // The names in the folder, to show that no temporary file is left.
  std::vector<std::string> listing() const {
    // Directory order is unspecified. The tests expect a single name, so no sorting is needed;
    // expecting two would require it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  // Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
  // which cannot match the expected 0644.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  quorval::testing::TempHome home_;
};

TEST_F(UpdateStateTest, WritesPrettyJsonWithoutAbsentKeysOrFinalLineBreak) {
  UpdateState state{.pending =
                        PendingBoot{.from_version = "0.4.1", .to_version = "0.4.2", .boot_attempts = 0}};
  ASSERT_TRUE(save_state(dir(), state));
  EXPECT_EQ(read_file(file()),
            "{\n  \"pending\": {\n    \"from_version\": \"0.4.1\",\n    \"to_version\": \"0.4.2\",\n"
            "    \"boot_attempts\": 0\n  }\n}");
  EXPECT_FALSE(fs::exists(dir() / "update-state.json.tmp"));

  // The second save replaces the first instead of merging with it: the pending boot written above
  // is gone afterwards.
  ASSERT_TRUE(save_state(dir(), UpdateState{.skip_version = "0.4.2"}));
  EXPECT_EQ(read_file(file()), "{\n  \"skip_version\": \"0.4.2\"\n}");
  const UpdateState read = load_state(dir());
  EXPECT_FALSE(read.pending);
  EXPECT_EQ(read.skip_version, "0.4.2");
}

TEST_F(UpdateStateTest, TheFileIsReadableByAllAndReplacedWhole) {
  ASSERT_TRUE(save_state(dir(), UpdateState{.skip_version = "0.4.2"}));
  EXPECT_EQ(mode_of(file()), 0644u);
  EXPECT_EQ(listing(), std::vector<std::string>{"update-state.json"});

  // A save that fails before the rename leaves the previous state whole.
  quorval::fileio::fault::ScopedFault fault(quorval::fileio::fault::Call::Fsync, EIO);
  auto saved = save_state(dir(), UpdateState{.skip_version = "0.4.3"});
  ASSERT_FALSE(saved);
  // Shows that the save got as far as the fsync, so the error comes from the injected fault and
  // not from an earlier step.
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(saved.error(), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(load_state(dir()).skip_version, "0.4.2");
  // The failed save has removed its temporary file as well.
  EXPECT_EQ(listing(), std::vector<std::string>{"update-state.json"});
}

TEST_F(UpdateStateTest, AnEmptyStateDeletesTheFile) {
  ASSERT_TRUE(save_state(dir(), UpdateState{.skip_version = "1"}));
  ASSERT_TRUE(save_state(dir(), UpdateState{}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(save_state(dir(), UpdateState{}));  // already gone
}

TEST_F(UpdateStateTest, AnythingUnreadableIsTheEmptyState) {
  // No file has been written yet, so this is the missing-file case.
  EXPECT_TRUE(load_state(dir()).empty());
  // Three ways to be unreadable: broken JSON, a pending boot without boot_attempts, and an array
  // where an object belongs.
  for (const char* text : {"{", R"({"pending": {"from_version": "a", "to_version": "b"}})", "[]"}) {
    write_file(file(), text);
    EXPECT_TRUE(load_state(dir()).empty()) << text;
    EXPECT_EQ(read_file(file()), text);  // left as it was
  }
  // A null member counts as absent and an unknown key is ignored; neither costs the skip_version
  // beside them.
  write_file(file(), R"({"pending": null, "skip_version": "0.4.2", "other": true})");
  EXPECT_EQ(load_state(dir()).skip_version, "0.4.2");
}

// A FIFO or a directory at the state's name reads as the empty state at once;
// a save puts a real file in place of the FIFO.
TEST_F(UpdateStateTest, WhatIsNotARegularFileIsTheEmptyState) {
  // A plain blocking open of a FIFO for reading waits for a writer. None exists here, so a load
  // that did so would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(load_state(dir()).empty());
  ASSERT_TRUE(save_state(dir(), UpdateState{.skip_version = "0.4.2"}));
  EXPECT_EQ(load_state(dir()).skip_version, "0.4.2");

  fs::remove(file());
  fs::create_directories(file());
  EXPECT_TRUE(load_state(dir()).empty());
}

}  // namespace
}  // namespace keshd::update
