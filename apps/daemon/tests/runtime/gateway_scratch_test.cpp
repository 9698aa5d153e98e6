// The scratch directory of a gateway agent without a worktree: always made
// fresh and owner-only, never an existing directory or a planted link.

#include "runtime/gateway_scratch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime {
namespace {

namespace fs = std::filesystem;

class GatewayScratch : public ::testing::Test {
 protected:
  // Hands out the scripted suffixes, then "zzzzzzzz" for ever.
  std::function<std::string()> suffixes(std::deque<std::string> names) {
    // The names sit behind a shared pointer because std::function may copy the lambda; every copy
    // then goes on from the same place instead of starting the list again.
    return [names = std::make_shared<std::deque<std::string>>(std::move(names))]() {
      if (names->empty()) return std::string("zzzzzzzz");
      std::string next = names->front();
      names->pop_front();
      return next;
    };
  }

  quorval::testing::TempHome home_;
  fs::path parent_ = home_.home() / "tmp";
};

TEST_F(GatewayScratch, MakesAFreshOwnerOnlyDirectoryWhateverTheUmask) {
  // With this umask a plain mkdir of 0700 would give 0500, so the mode has to be set explicitly.
  // The umask belongs to the whole process and is restored before the first ASSERT, which could
  // leave the test early.
  const mode_t previous = ::umask(0277);  // would leave the owner without write
  auto dir = create_gateway_scratch_dir(parent_, suffixes({"0a1b2c3d"}));
  ::umask(previous);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, parent_ / "keshd-gateway-0a1b2c3d");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(test_files::mode_of(*dir), 0700u);
}

TEST_F(GatewayScratch, AnExistingDirectoryIsNeverReused) {
  const fs::path taken = parent_ / "keshd-gateway-aaaaaaaa";
  test_files::write_file(taken / "planted.txt", "someone else's");
  // Wide-open permissions make any change visible: the mode must still be 0777 afterwards, and the
  // file inside untouched.
  fs::permissions(taken, fs::perms::all);
  auto dir = create_gateway_scratch_dir(parent_, suffixes({"aaaaaaaa", "bbbbbbbb"}));
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, parent_ / "keshd-gateway-bbbbbbbb");
  EXPECT_EQ(test_files::mode_of(taken), 0777u);
  EXPECT_EQ(test_files::read_file(taken / "planted.txt"), "someone else's");
}

TEST_F(GatewayScratch, APlantedLinkIsNeverFollowed) {
  const fs::path target = home_.home() / "victim";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::all);
  fs::create_directories(parent_);
  // One link leads to a real directory and one to nothing. mkdir refuses both names, whereas an
  // existence check that follows links would call the dangling one free.
  fs::create_directory_symlink(target, parent_ / "keshd-gateway-aaaaaaaa");
  fs::create_symlink(home_.home() / "missing", parent_ / "keshd-gateway-bbbbbbbb");  // dangling

  auto dir = create_gateway_scratch_dir(parent_, suffixes({"aaaaaaaa", "bbbbbbbb", "cccccccc"}));
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, parent_ / "keshd-gateway-cccccccc");
  EXPECT_TRUE(fs::is_symlink(parent_ / "keshd-gateway-aaaaaaaa"));
  // The target's mode and the missing path show that nothing was changed or created through either
  // link.
  EXPECT_EQ(test_files::mode_of(target), 0777u);
  EXPECT_FALSE(fs::exists(home_.home() / "missing"));
}

TEST_F(GatewayScratch, WhenEveryNameIsTakenTheErrorNamesTheLastTry) {
  fs::create_directories(parent_ / "keshd-gateway-zzzzzzzz");
  // An empty script yields zzzzzzzz from the first call, so every try meets the same taken name.
  // The tries must be limited, or this call would not return.
  auto dir = create_gateway_scratch_dir(parent_, suffixes({}));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "agent error: create_gateway_session: mkdir " +
                                       (parent_ / "keshd-gateway-zzzzzzzz").string() +
                                       ": File exists (os error 17)");
}

TEST_F(GatewayScratch, AParentThatIsAFileFailsWithTheMkdirText) {
  // The parent path itself is a file, so no suffix could help.
  test_files::write_file(parent_, "a file");
  auto dir = create_gateway_scratch_dir(parent_, suffixes({"0a1b2c3d"}));
  ASSERT_FALSE(dir.has_value());
  // The error names the first suffix; a retry would have moved on to zzzzzzzz. The system's reason
  // after the colon is left open.
  EXPECT_TRUE(dir.error().message().starts_with("agent error: create_gateway_session: mkdir " +
                                                (parent_ / "keshd-gateway-0a1b2c3d").string() + ": "))
      << dir.error().message();
}

TEST(GatewayScratchDefault, IsUnderTmpNamedByEightHexDigits) {
  auto dir = create_gateway_scratch_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  // This overload works in the real /tmp, outside the temporary home.
  EXPECT_TRUE(std::regex_match(dir->string(), std::regex("/tmp/keshd-gateway-[0-9a-f]{8}"))) << *dir;
  EXPECT_EQ(test_files::mode_of(*dir), 0700u);
  auto again = create_gateway_scratch_dir();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *dir);
  // Nothing else cleans these up. remove() deletes a directory only when it is empty, as both are
  // here.
  fs::remove(*dir);
  fs::remove(*again);
}

}  // namespace
}  // namespace keshd::runtime
