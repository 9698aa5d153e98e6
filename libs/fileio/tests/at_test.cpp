// File work relative to a folder held open: links are never followed unless
// asked, walks stop at a link and make nothing behind it, and what a call
// refuses is left as it was.

#include "quorval/fileio/at.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio::at {
namespace {

namespace fs = std::filesystem;
using test::listing;
using test::mode_of;
using test::read_back;
using test::write_file;
using Names = std::vector<std::string>;

// Gives each test a working folder, dir_, and a sibling, outside_, that planted links point to.
// Both paths are built from home_, so home_ has to stay declared before them.
class AtTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path dir_ = home_.home() / "dir";
  fs::path outside_ = home_.home() / "outside";

  void SetUp() override {
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    write_file(outside_ / "victim", "victim");
  }

  // Calls ::open directly and not through the library, so an armed fault counts only the calls of
  // the function under test. A failed open is not reported here; it shows in the calls that use
  // the descriptor.
  UniqueFd open_held(const fs::path& path, int flags = O_RDONLY) const {
    return UniqueFd(::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
  }

  // The listing catches an entry made or removed behind a link, the content a write that went
  // through one.
  void expect_outside_untouched() const {
    EXPECT_EQ(listing(outside_), Names{"victim"});
    EXPECT_EQ(read_back(outside_ / "victim"), "victim");
  }
};

TEST_F(AtTest, KindsAreThoseOfTheEntriesThemselves) {
  fs::create_directories(dir_ / "folder");
  write_file(dir_ / "file", "x");
  fs::create_symlink(dir_ / "file", dir_ / "file-link");
  fs::create_symlink(dir_ / "folder", dir_ / "folder-link");
  // The target does not exist, so a lookup that followed the link would answer Missing instead of
  // Symlink.
  fs::create_symlink(dir_ / "absent", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"missing", Kind::Missing},   {"folder", Kind::Directory},    {"file", Kind::Regular},
      {"file-link", Kind::Symlink}, {"folder-link", Kind::Symlink}, {"dangling", Kind::Symlink},
      {"fifo", Kind::Other},
  };
  const UniqueFd dir = open_held(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(dir.get(), c.name), c.kind);
  }
  auto entries = list(dir.get());
  ASSERT_TRUE(entries.has_value());
  // A folder is read in no fixed order, so the entries are sorted before they are compared with
  // the list below.
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, Kind>> seen;
  for (const Entry& entry : *entries)
    seen.emplace_back(entry.name, entry.kind);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Kind>>{{"dangling", Kind::Symlink},
                                                             {"fifo", Kind::Other},
                                                             {"file", Kind::Regular},
                                                             {"file-link", Kind::Symlink},
                                                             {"folder", Kind::Directory},
                                                             {"folder-link", Kind::Symlink}}));
}

TEST_F(AtTest, OpenDirFollowsALinkOnlyWhenAsked) {
  fs::create_symlink(outside_, dir_ / "out");
  write_file(dir_ / "file", "x");
  const UniqueFd dir = open_held(dir_);
  auto refused = open_dir(dir.get(), "out");
  ASSERT_FALSE(refused.has_value());
  // Either errno can answer when a link is refused by an open that wants a folder, so both are
  // accepted.
  EXPECT_TRUE(refused.error() == std::errc::too_many_symbolic_link_levels ||
              refused.error() == std::errc::not_a_directory);
  EXPECT_EQ(open_dir(dir.get(), "file").error(), std::errc::not_a_directory);

  auto followed = open_dir(dir.get(), "out", {.follow_link = true});
  ASSERT_TRUE(followed.has_value());
  // The expected path is made canonical because the temporary home may itself be reached through a
  // link, which the descriptor's real path does not show.
  EXPECT_EQ(real_path_of(followed->get()), fs::canonical(outside_).native());
  // The link's stored text comes back unresolved, hence the comparison with outside_ itself and
  // not with its canonical form.
  EXPECT_EQ(read_link(dir.get(), "out"), outside_);
}

TEST_F(AtTest, RealPathFollowsTheFolderWhereverItMoved) {
  fs::create_directories(dir_ / "held");
  auto held = open_dir_path(dir_ / "held");
  ASSERT_TRUE(held.has_value());
  // Renamed while held: the descriptor stands for the folder and not for the name it was opened
  // by, so the new path is expected.
  fs::rename(dir_ / "held", dir_ / "moved");
  EXPECT_EQ(real_path_of(held->get()), fs::canonical(dir_ / "moved").native());
  // Duplicated after the rename, so the copy too has to lead to the folder under its new name.
  auto again = duplicate(held->get());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(real_path_of(again->get()), fs::canonical(dir_ / "moved").native());
}

TEST_F(AtTest, WalkStopsAtALinkAndMakesNothingBehindIt) {
  struct Case {
    std::string name;
    // Fills the fresh folder before the walk; nullptr leaves it empty.
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    Names names;
    bool create;
    std::optional<std::errc> error;  // none: the walk succeeds
    // Position in `names` of the entry the walk failed at; compared only when an error is
    // expected.
    std::size_t index = 0;
  };
  auto link_a = [](const fs::path& dir, const fs::path& outside) { fs::create_symlink(outside, dir / "a"); };
  // Here "a" is a real folder and only "a/b" is a link, so the walk gets past one name and must
  // report index 1.
  auto link_b = [](const fs::path& dir, const fs::path& outside) {
    fs::create_directories(dir / "a");
    fs::create_symlink(outside, dir / "a" / "b");
  };
  // Points at a name that does not exist in outside: a creating walk that followed the link would
  // make "made" there.
  auto dangling_a = [](const fs::path& dir, const fs::path& outside) {
    fs::create_symlink(outside / "made", dir / "a");
  };
  auto file_a = [](const fs::path& dir, const fs::path&) { write_file(dir / "a", "x"); };
  auto tree = [](const fs::path& dir, const fs::path&) { fs::create_directories(dir / "a" / "b"); };
  const std::vector<Case> cases = {
      {"folders that exist", tree, {"a", "b"}, false, std::nullopt},
      {"no names", nullptr, {}, false, std::nullopt},
      {"missing, not made", nullptr, {"a", "b"}, false, std::errc::no_such_file_or_directory, 0},
      {"missing, made", nullptr, {"a", "b"}, true, std::nullopt},
      {"a link first", link_a, {"a", "c"}, false, std::errc::too_many_symbolic_link_levels, 0},
      {"a link first, creating", link_a, {"a", "c"}, true, std::errc::too_many_symbolic_link_levels, 0},
      {"a link second", link_b, {"a", "b", "c"}, true, std::errc::too_many_symbolic_link_levels, 1},
      {"a dangling link, creating", dangling_a, {"a"}, true, std::errc::too_many_symbolic_link_levels, 0},
      {"a file in the way", file_a, {"a", "b"}, false, std::errc::not_a_directory, 0},
      {"a file in the way, creating", file_a, {"a", "b"}, true, std::errc::not_a_directory, 0},
  };
  // Every case runs with both kinds of descriptor: path_only may change neither the outcome, the
  // error nor the index.
  for (const bool path_only : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (path_only ? ", O_PATH" : ""));
      // Each case starts from an empty folder. It has to be remade before open_held, or the
      // descriptor would refer to the folder just removed.
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      if (c.plant) c.plant(dir_, outside_);
      const UniqueFd dir = open_held(dir_);
      auto walked = walk(dir.get(), c.names, {.create = c.create, .path_only = path_only});
      // Placed before the branch so that it covers the walks that succeed as well as those that
      // are refused.
      expect_outside_untouched();
      if (c.error) {
        ASSERT_FALSE(walked.has_value());
        EXPECT_EQ(walked.error().code, *c.error);
        EXPECT_EQ(walked.error().index, c.index);
        continue;
      }
      ASSERT_TRUE(walked.has_value()) << walked.error().code.message();
      // With no names this stays dir_, so an empty walk must give the folder it started from.
      fs::path expected = dir_;
      for (const std::string& name : c.names)
        expected /= name;
      EXPECT_EQ(real_path_of(walked->get()), fs::canonical(expected).native());
    }
  }
}

TEST_F(AtTest, WalkFromTheRootTakesOnlyACanonicalPath) {
  // A walk from the root meets every component of the path, and a link among them would stop it;
  // the canonical form has none.
  const fs::path real = fs::canonical(dir_);
  fs::create_symlink(outside_, dir_ / "out");
  // Two missing levels are made in one call. The folder "a" is also needed further down, by the
  // path with "..".
  auto made = walk_from_root(real / "a" / "b", {.create = true, .path_only = true});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(real_path_of(made->get()), (real / "a" / "b").native());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));

  EXPECT_EQ(walk_from_root(real / "missing").error(), std::errc::no_such_file_or_directory);
  // The link sits in the middle and creation is on: the walk must stop at "out" and not make "x"
  // in the folder behind it.
  EXPECT_EQ(walk_from_root(real / "out" / "x", {.create = true}).error(),
            std::errc::too_many_symbolic_link_levels);
  // Names a folder that exists, so the refusal comes from the ".." and not from a missing entry.
  EXPECT_EQ(walk_from_root(real / "a" / ".." / "a").error(), std::errc::invalid_argument);
  EXPECT_EQ(walk_from_root("relative/path").error(), std::errc::invalid_argument);
  expect_outside_untouched();
}

TEST_F(AtTest, MakeDirAcceptsOnlyAFolderAlreadyThere) {
  fs::create_directories(dir_ / "folder");
  write_file(dir_ / "file", "x");
  fs::create_symlink(outside_, dir_ / "folder-link");
  fs::create_symlink(outside_ / "made", dir_ / "dangling");
  // A folder already there counts as success. A link does not, even one that leads to a folder,
  // and neither does a dangling one, whose target must not be made.
  const struct {
    const char* name;
    std::optional<std::errc> error;
  } cases[] = {
      {"new", std::nullopt},
      {"folder", std::nullopt},
      {"file", std::errc::file_exists},
      {"folder-link", std::errc::file_exists},
      {"dangling", std::errc::file_exists},
  };
  const UniqueFd dir = open_held(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_dir(dir.get(), c.name);
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.error);
    } else {
      EXPECT_TRUE(made.has_value());
      // symlink_status does not follow links, so this holds only for a real folder at that name.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / c.name)));
    }
  }
  expect_outside_untouched();
}

TEST_F(AtTest, CopyFileMakesANewFileWithTheSameBits) {
  // An uncommon mode, so that a copy made with a default such as 0600 or 0644 would not pass.
  write_file(dir_ / "source", "content", 0751);
  const UniqueFd dir = open_held(dir_);
  ASSERT_TRUE(copy_file(dir.get(), "source", dir.get(), "copy").has_value());
  EXPECT_EQ(read_back(dir_ / "copy"), "content");
  EXPECT_EQ(mode_of(dir_ / "copy"), 0751u);
}

TEST_F(AtTest, CopyFileRefusesWhatItMustNotReadOrOverwrite) {
  // `plant` sets up both ends of the copy, and `error` is the exact refusal expected; no case here
  // succeeds.
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    std::errc error;
  };
  auto source = [](const fs::path& dir) { write_file(dir / "source", "content"); };
  const std::vector<Case> cases = {
      {"a file at the copy",
       [&](const fs::path& dir, const fs::path&) {
         source(dir);
         write_file(dir / "copy", "mine");
       },
       std::errc::file_exists},
      {"a link at the copy",
       [&](const fs::path& dir, const fs::path& outside) {
         source(dir);
         fs::create_symlink(outside / "victim", dir / "copy");
       },
       std::errc::file_exists},
      {"a link as the source",
       [](const fs::path& dir, const fs::path& outside) {
         fs::create_symlink(outside / "victim", dir / "source");
       },
       std::errc::too_many_symbolic_link_levels},
      {"a FIFO as the source",
       [](const fs::path& dir, const fs::path&) { ASSERT_EQ(::mkfifo((dir / "source").c_str(), 0600), 0); },
       std::errc::invalid_argument},
      {"a folder as the source",
       [](const fs::path& dir, const fs::path&) { fs::create_directories(dir / "source"); },
       std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.plant(dir_, outside_);
    // Taken after planting, so the comparison below notices a copy left behind as well as an entry
    // removed.
    const Names before = listing(dir_);
    // is_regular_file follows links, so with a link at the copy this holds "victim". The three
    // cases about the source have no copy; the string stays empty and the content check is
    // skipped.
    const std::string copy_before = fs::is_regular_file(dir_ / "copy") ? read_back(dir_ / "copy") : "";
    const UniqueFd dir = open_held(dir_);
    auto copied = copy_file(dir.get(), "source", dir.get(), "copy");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), c.error);
    EXPECT_EQ(listing(dir_), before);
    if (!copy_before.empty()) {
      EXPECT_EQ(read_back(dir_ / "copy"), copy_before);
    }
    expect_outside_untouched();
  }
}

TEST_F(AtTest, FailedCopyLeavesNoFile) {
  write_file(dir_ / "source", "content");
  const UniqueFd dir = open_held(dir_);
  // These three calls work on the new file's descriptor, so the file already exists when they fail
  // and copy_file has to remove it.
  for (const fault::Call call : {fault::Call::Write, fault::Call::Fchmod, fault::Call::Fsync}) {
    SCOPED_TRACE(static_cast<int>(call));
    const fault::ScopedFault fault(call, EIO);
    auto copied = copy_file(dir.get(), "source", dir.get(), "copy");
    // Ties the failure to the armed call; without it, an error from elsewhere could pass for the
    // one under test.
    EXPECT_TRUE(fault.fired());
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), std::error_code(EIO, std::system_category()));
    // The next pass relies on this too: a "copy" left over would make it fail with file_exists
    // before reaching its own fault.
    EXPECT_EQ(listing(dir_), Names{"source"});
  }
}

TEST_F(AtTest, RemoveTreeRemovesLinksAndNeverWhatTheyPointAt) {
  fs::create_directories(dir_ / "tree" / "deep" / "er");
  write_file(dir_ / "tree" / "deep" / "er" / "file", "x");
  // One link to a folder deep in the tree and one to a file near its top: both must go as entries,
  // without the removal descending into outside_ or touching the victim.
  fs::create_symlink(outside_, dir_ / "tree" / "deep" / "out");
  fs::create_symlink(outside_ / "victim", dir_ / "tree" / "file-link");
  fs::create_symlink(outside_, dir_ / "top-link");
  // An O_PATH descriptor cannot be read or listed, so remove_tree has to manage with names
  // relative to it.
  const UniqueFd dir = open_held(dir_, O_PATH);
  // "top-link" is itself a link to a folder, and only the link may go. "missing" shows that
  // removing what is not there succeeds.
  for (const char* name : {"tree", "top-link", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(remove_tree(dir.get(), name).has_value());
  }
  EXPECT_EQ(listing(dir_), Names{});
  expect_outside_untouched();
}

// The second open of the walk, of tree/locked, is refused as for a folder
// without rights; through the seam, so that it holds for root, who opens
// every folder, too.
TEST_F(AtTest, RemoveTreeStopsAtTheFirstFailure) {
  fs::create_directories(dir_ / "tree" / "locked");
  write_file(dir_ / "tree" / "locked" / "file", "x");
  const UniqueFd dir = open_held(dir_);
  // Armed for the second open. The folder above was opened outside the seam, so the count starts
  // with the library's open of "tree".
  const fault::ScopedFault refused(fault::Call::Open, EACCES, 2);
  auto removed = remove_tree(dir.get(), "tree");
  EXPECT_TRUE(refused.fired());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), std::errc::permission_denied);
  // The file under the refused folder survives, and the error above is the one from the open, not
  // a later one from removing a folder that is not empty.
  EXPECT_TRUE(fs::exists(dir_ / "tree" / "locked" / "file"));
}

TEST_F(AtTest, RenameReplacesOnlyWhenAllowed) {
  struct Case {
    std::string name;
    // Puts something at "to" before the rename; nullptr leaves the name free.
    std::function<void(const fs::path& dir)> plant_target;
    RenameMode mode;
    std::optional<std::errc> error;
  };
  const std::vector<Case> cases = {
      {"nothing there", nullptr, RenameMode::NoReplace, std::nullopt},
      {"a file there, replaced", [](const fs::path& d) { write_file(d / "to", "old"); }, RenameMode::Replace,
       std::nullopt},
      {"a file there, kept", [](const fs::path& d) { write_file(d / "to", "old"); }, RenameMode::NoReplace,
       std::errc::file_exists},
      {"a folder there, kept",
       [](const fs::path& d) {
         // The folder is given a file, so that it has something to lose if the rename went ahead.
         fs::create_directories(d / "to");
         write_file(d / "to" / "inside", "old");
       },
       RenameMode::NoReplace, std::errc::file_exists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(dir_ / "from", "new");
    if (c.plant_target) c.plant_target(dir_);
    const UniqueFd dir = open_held(dir_);
    auto renamed = rename(dir.get(), "from", "to", c.mode);
    if (c.error) {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error(), *c.error);
      // A refused rename leaves both ends in place: "from" keeps its content and "to" still
      // exists.
      EXPECT_EQ(read_back(dir_ / "from"), "new");
      EXPECT_TRUE(fs::exists(dir_ / "to"));
      // Asks only that it is not "new", because in the last case "to" is a folder and has no text
      // to compare with "old".
      EXPECT_NE(read_back(dir_ / "to"), "new");
    } else {
      ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
      // The listing shows that "from" is gone, so the file was moved and not copied.
      EXPECT_EQ(listing(dir_), Names{"to"});
      EXPECT_EQ(read_back(dir_ / "to"), "new");
    }
  }
}

TEST_F(AtTest, ReadRegularTakesOnlyARegularFileUpToTheCap) {
  write_file(dir_ / "file", "12345");
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside_ / "victim", dir_ / "link");
  const UniqueFd dir = open_held(dir_);
  // The file holds five bytes, so caps of 5 and 4 sit on either side of the limit: a file exactly
  // as large as the cap is read, one byte more is refused.
  const struct {
    const char* name;
    std::size_t cap;
    std::optional<std::errc> error;
  } cases[] = {
      {"file", 5, std::nullopt},
      {"file", 4, std::errc::file_too_large},
      {"folder", 5, std::errc::is_a_directory},
      {"fifo", 5, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " capped at " + std::to_string(c.cap));
    auto file = open_file(dir.get(), c.name);  // a FIFO opens without waiting for a writer
    // Opening succeeds for the folder and the FIFO too; it is read_regular that refuses them, by
    // what the descriptor refers to.
    ASSERT_TRUE(file.has_value());
    auto read = read_regular(file->get(), c.cap);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
    } else {
      // Compares the whole expected value, so a failed read does not pass either.
      EXPECT_EQ(read, "12345");
    }
  }
  // Kept out of the table because a link is refused earlier, by open_file itself, and leaves no
  // descriptor to read from.
  auto link = open_file(dir.get(), "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace quorval::fileio::at
