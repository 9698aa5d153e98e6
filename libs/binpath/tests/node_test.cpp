/*
 * Tests how Node version names are read, how version managers' folders are listed, and how these
 * combine with PATH into a list of node programs. Each NodeTest builds a small tree of installs
 * under a temporary home, points the environment at it and compares whole lists, so order matters
 * as much as content. The fixture first clears the variables that could bring in installs from the
 * machine running the tests.
 */
#include "quorval/binpath/node.hpp"

#include <gtest/gtest.h>

#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::binpath {
namespace {

namespace fs = std::filesystem;

void make_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, "#!/bin/sh\n", 0700);
}

TEST(VersionKey, ReadsThreeNumbersLeniently) {
  struct Case {
    std::string_view text;
    VersionKey expected;
  };
  // A part that does not start with a digit, or is too large, reads as 0 without stopping the
  // parts after it: "1.x.3" gives 1, 0, 3 and "-1.2" gives 0, 2, 0. The last case has non-ASCII
  // white space on both sides.
  const std::vector<Case> cases = {
      {"v20.11.1", {20, 11, 1}},
      {"18", {18, 0, 0}},
      {"22.0.0-rc.1", {22, 0, 0}},
      {"system", {0, 0, 0}},
      {"  vv1.2.3+build ", {1, 2, 3}},
      {"1.x.3", {1, 0, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"-1.2", {0, 2, 0}},
      {"99999999999999999999.1", {0, 1, 0}},
      {"\u00a0v4.5\u3000", {4, 5, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(version_key(c.text), c.expected) << c.text;
}

class NodeTest : public ::testing::Test {
 protected:
  NodeTest() {
    // home_ is a member, so it is already built when this body runs.
    for (const char* name : {"PATH", "N_PREFIX", "VOLTA_HOME", "NVM_DIR", "FNM_DIR", "ASDF_DATA_DIR"}) {
      home_.set_env(name, std::nullopt);
    }
  }
  fs::path home() const { return home_.home(); }
  testing::TempHome home_;
};

TEST_F(NodeTest, VersionedBinsListNewestFirst) {
  const fs::path root = home() / "versions";
  for (const char* name : {"v18.19.0", "lts", "v20.9.0", "v20.11.1"})
    fs::create_directories(root / name);
  // Both this file and the link below carry higher versions than the real folders, so either would
  // come first in the result if it were counted.
  testing::write_text(root / "v99.0.0", "a file, not an install");
  fs::create_directory_symlink(root / "v20.11.1", root / "v21.0.0");

  // Numbers decide the order, not text, which would put v20.9.0 ahead of v20.11.1. A name without
  // a number comes last.
  EXPECT_EQ(versioned_bins(root, "bin"), (std::vector<fs::path>{root / "v20.11.1/bin", root / "v20.9.0/bin",
                                                                root / "v18.19.0/bin", root / "lts/bin"}));
  EXPECT_EQ(versioned_bins(root / "absent", "bin"), std::vector<fs::path>{});
}

TEST_F(NodeTest, VersionedBinsSplitSuffixIntoComponents) {
  const fs::path root = home() / "node-versions";
  // Only the version folder is made: the bin path below it is listed without having to exist.
  fs::create_directories(root / "v20.0.0");
  // Leading, doubled and trailing slashes in the suffix must leave no empty components, and the
  // leading one must not make the path absolute.
  EXPECT_EQ(versioned_bins(root, "/installation//bin/"),
            std::vector<fs::path>{root / "v20.0.0" / "installation" / "bin"});
}

TEST_F(NodeTest, ManagerDirsFollowDefaultsAndVariables) {
  fs::create_directories(home() / ".nvm/versions/node/v18.0.0");
  fs::create_directories(home() / ".nvm/versions/node/v20.0.0");
  fs::create_directories(home() / "asdf/installs/nodejs/21.1.0");
  home_.set_env("N_PREFIX", (home() / "n-root").string());
  home_.set_env("ASDF_DATA_DIR", (home() / "asdf").string());
  home_.set_env("VOLTA_HOME", "");  // empty counts as unset

  // The .volta/bin entry appears although the folder was never created, whereas the nvm and asdf
  // entries come from version folders found on disk.
  EXPECT_EQ(node_manager_dirs(),
            (std::vector<fs::path>{
                home() / "n-root/bin", home() / ".volta/bin", home() / ".nvm/versions/node/v20.0.0/bin",
                home() / ".nvm/versions/node/v18.0.0/bin", home() / "asdf/installs/nodejs/21.1.0/bin"}));
}

TEST_F(NodeTest, FnmVersionsUseInstallationBin) {
  fs::create_directories(home() / "fnm/node-versions/v22.1.0");
  home_.set_env("FNM_DIR", (home() / "fnm").string());
  const auto dirs = node_manager_dirs();
  // Looks for this one entry only, so folders of other managers do not affect the test.
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), home() / "fnm/node-versions/v22.1.0/installation/bin"),
            dirs.end());
}

TEST_F(NodeTest, CandidatesWalkPathExtrasThenManagersOncePerRealFile) {
  const fs::path real_dir = home() / "real", link_dir = home() / "linked";
  make_executable(real_dir / "node");
  fs::create_directories(link_dir);
  fs::create_symlink(real_dir / "node", link_dir / "node");
  make_executable(home() / ".local/bin/node");
  make_executable(home() / ".nvm/versions/node/v20.1.0/bin/node");
  make_executable(home() / ".nvm/versions/node/v22.0.0/bin/node");
  fs::create_directories(home() / "plain");
  testing::write_text(home() / "plain/node", "not executable");
  // The same real file is reachable through the first and last entries. It is expected once, under
  // the link's path because that comes first, and the file in plain is left out for want of an
  // execute bit.
  home_.set_env("PATH", (link_dir.string() + ":" + home().string() + "/plain:" + real_dir.string()));

  EXPECT_EQ(node_candidates(), (std::vector<fs::path>{link_dir / "node", home() / ".local/bin/node",
                                                      home() / ".nvm/versions/node/v22.0.0/bin/node",
                                                      home() / ".nvm/versions/node/v20.1.0/bin/node"}));
}

TEST_F(NodeTest, CandidatesNeverLookInCurrentDirectory) {
  const fs::path work = home() / "work";
  make_executable(work / "node");
  const fs::path old = fs::current_path();
  fs::current_path(work);
  // Splits into two empty entries, each of which would find work/node if it were taken as the
  // current directory.
  home_.set_env("PATH", ":");
  const auto found = node_candidates();
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(old);
  EXPECT_EQ(found, std::vector<fs::path>{});
}

}  // namespace
}  // namespace quorval::binpath
