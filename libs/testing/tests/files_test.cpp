#include "quorval/testing/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::testing {
namespace {

namespace fs = std::filesystem;

std::string read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Sets the process umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

TEST(WriteText, WritesTheWholeTextAndReplacesWhatWasThere) {
  TempHome home;
  const fs::path path = home.home() / "fixture";
  const std::vector<std::string> texts = {
      std::string(3 * 1024 * 1024, 'q'),
      "plain text\n",
      std::string("nul\0and\xff bytes", 15),
      "",
  };
  // Each text is shorter than the one before: nothing of an earlier one may remain.
  for (const std::string& text : texts) {
    write_text(path, text);
    EXPECT_EQ(read_back(path), text) << text.size() << " bytes";
  }
}

TEST(WriteText, AModeIsExactWhateverTheUmaskAndTheEarlierFile) {
  TempHome home;
  UmaskGuard umask(077);
  const fs::path path = home.home() / "script";
  write_text(path, "#!/bin/sh\n", 0755);
  EXPECT_EQ(mode_of(path), 0755u);
  write_text(path, "secret", 0600);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_back(path), "secret");
}

TEST(WriteText, WithoutAModeANewFileFollowsTheUmaskAndAnOldOneKeepsItsMode) {
  TempHome home;
  UmaskGuard umask(027);
  const fs::path path = home.home() / "config";
  write_text(path, "first");
  EXPECT_EQ(mode_of(path), 0640u);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  write_text(path, "second");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_back(path), "second");
}

TEST(WriteText, AFileThatCannotBeWrittenFailsTheTestLoudly) {
  TempHome home;
  write_text(home.home() / "plain-file", "x");
  fs::create_directories(home.home() / "a-folder");
  struct Case {
    fs::path path;
    int error;
    std::string step;
    bool with_mode = true;  // never on a device: the mode would be set on it
  };
  const std::vector<Case> cases = {
      {home.home() / "missing/fixture", ENOENT, "open"},
      {home.home() / "a-folder", EISDIR, "open"},
      {home.home() / "plain-file/fixture", ENOTDIR, "open"},
      {"/dev/full", ENOSPC, "write", false},
  };
  for (const Case& c : cases) {
    std::vector<std::function<void()>> writes = {[&] { write_text(c.path, "text"); }};
    if (c.with_mode) writes.push_back([&] { write_text(c.path, "text", 0600); });
    for (const auto& write : writes) {
      try {
        write();
        ADD_FAILURE() << c.path << ": no exception";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), c.error) << c.path << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.step + " " + c.path.string()), std::string::npos) << e.what();
      }
    }
  }
  // A missing folder is reported, not made.
  EXPECT_FALSE(fs::exists(home.home() / "missing"));
}

// An installed copy runs, the program it came from survives what is done to
// the copy's name (an update renames it aside and moves another file in), and
// the copy goes with the object.
TEST(ProgramCopy, RunsAndLeavesTheBuiltProgramAsItWas) {
  TempHome home;
  const fs::path built = fs::canonical("/usr/bin/true");
  const auto size = fs::file_size(built);
  const fs::path installed = home.home() / "true";
  {
    const ProgramCopy copy(built, installed);
    EXPECT_EQ(run({installed.string()}).exit_code, 0);
    fs::rename(installed, home.home() / "true.old");
    write_text(installed, "#!/bin/sh\nexit 3\n", 0700);
    EXPECT_EQ(run({installed.string()}).exit_code, 3);
  }
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(fs::file_size(built), size);
  EXPECT_EQ(run({built.string()}).exit_code, 0);
}

}  // namespace
}  // namespace quorval::testing
