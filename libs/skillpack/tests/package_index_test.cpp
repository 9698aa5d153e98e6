/*
 * Checks which files of a skill pack count as its content and whether they fit the publishing
 * limits. build_package_index() walks the folder and sorts what it finds into files, ignored paths
 * and unpublishable links. check_publish_limits() then takes a list of relative paths and returns
 * their total size or the first limit broken. The tests build real folder trees in a temporary
 * home and compare whole lists, so the byte-wise order of files and ignored paths is checked too.
 */
#include "quorval/skillpack/package_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::package_index {
namespace {

namespace fs = std::filesystem;
using skillpack::testing::make_symlink;
using skillpack::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class PackageIndexTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path pack_ = home_.home() / "pack";

  // On failure this records the error and returns an empty index, so the test goes on and its list
  // checks usually fail as well.
  PackageIndex index() {
    auto result = build_package_index(pack_);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.value_or(PackageIndex{});
  }
};

TEST_F(PackageIndexTest, OnlySkillFile) {
  write_file(pack_ / "SKILL.md", "# s");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre("SKILL.md"));
  EXPECT_THAT(idx.ignored, IsEmpty());
  EXPECT_THAT(idx.unpublishable, IsEmpty());
}

// The root SKILL.md and the ignore file stay listed even under a rule that matches everything. A
// SKILL.md in a subfolder has no such exemption.
TEST_F(PackageIndexTest, StarRuleLeavesOnlyTheRootSkillAndIgnoreFiles) {
  write_file(pack_ / "SKILL.md", "");
  write_file(pack_ / ".quorvalignore", "*\n");
  write_file(pack_ / "run.sh", "");
  write_file(pack_ / "sub/SKILL.md", "");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre(".quorvalignore", "SKILL.md"));
  EXPECT_THAT(idx.ignored, ElementsAre("run.sh", "sub/SKILL.md"));
}

// The built-in rules apply without an ignore file and disregard letter case, as a/.ds_store shows.
// The __MACOSX rule matches folders only, so the plain file b/__MACOSX is kept.
TEST_F(PackageIndexTest, DefaultRulesInAnyFolderAndLetterCase) {
  write_file(pack_ / "SKILL.md", "");
  write_file(pack_ / ".DS_Store", "");
  write_file(pack_ / "a/.ds_store", "");
  write_file(pack_ / "a/._resource", "");
  write_file(pack_ / "__MACOSX/x/y.md", "");
  write_file(pack_ / "b/__MACOSX", "");
  write_file(pack_ / "desktop.ini", "");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre("SKILL.md", "b/__MACOSX"));
  EXPECT_THAT(idx.ignored,
              ElementsAre(".DS_Store", "__MACOSX/x/y.md", "a/._resource", "a/.ds_store", "desktop.ini"));
}

// Once a folder is ignored, everything below it is too, and a later "!" rule for a file inside has
// no effect. The files are still listed one by one as ignored.
TEST_F(PackageIndexTest, NegationCannotReachIntoAnIgnoredFolder) {
  write_file(pack_ / ".quorvalignore", "build/\n!build/keep.txt\n");
  write_file(pack_ / "build/keep.txt", "");
  write_file(pack_ / "build/deep/x.txt", "");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre(".quorvalignore"));
  EXPECT_THAT(idx.ignored, ElementsAre("build/deep/x.txt", "build/keep.txt"));
}

// Links are reported by their own path, whether they lead to a file, a folder or nowhere. Nothing
// from the outside folder may appear in files, which would happen if dir-link were followed.
TEST_F(PackageIndexTest, SymbolicLinksAreUnpublishableAndNeverFollowed) {
  write_file(pack_ / "SKILL.md", "");
  write_file(home_.home() / "outside/secret.txt", "");
  make_symlink("SKILL.md", pack_ / "link-to-skill");
  make_symlink(home_.home() / "outside", pack_ / "dir-link");
  make_symlink("nowhere", pack_ / "sub/dangling");
  // Links below an ignored folder are still reported.
  make_symlink("SKILL.md", pack_ / "__MACOSX/link");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre("SKILL.md"));
  EXPECT_THAT(idx.unpublishable,
              UnorderedElementsAre(PackagePathError{"link-to-skill"}, PackagePathError{"dir-link"},
                                   PackagePathError{"sub/dangling"}, PackagePathError{"__MACOSX/link"}));
}

// The root .dunmire folder appears in neither list, while the same name deeper down is ordinary
// content. Other dot files are listed as usual.
TEST_F(PackageIndexTest, MetadataFolderIsSkippedOnlyAtTheRoot) {
  write_file(pack_ / "SKILL.md", "");
  write_file(pack_ / ".dunmire/origin.json", "{}");
  write_file(pack_ / "sub/.dunmire/origin.json", "{}");
  write_file(pack_ / ".hidden", "");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre(".hidden", "SKILL.md", "sub/.dunmire/origin.json"));
  EXPECT_THAT(idx.ignored, IsEmpty());
}

// A FIFO is neither listed as a file nor reported as unpublishable, unlike a link.
TEST_F(PackageIndexTest, OtherFileTypesAreSkipped) {
  write_file(pack_ / "SKILL.md", "");
  ASSERT_EQ(::mkfifo((pack_ / "fifo").c_str(), 0644), 0);
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre("SKILL.md"));
  EXPECT_THAT(idx.unpublishable, IsEmpty());
}

// Each invalid byte becomes one U+FFFD (EF BF BD), so \xFF\xFE gives two, and a backslash becomes
// a slash. Sorting goes by byte value: "B" (0x42) comes before "a" (0x61), and the accented name,
// starting with 0xC3, comes last. The test needs a file system that is case-sensitive and accepts
// arbitrary bytes in names.
TEST_F(PackageIndexTest, NamesBecomeUtf8ManifestPathsSortedByteWise) {
  write_file(pack_ / "b.md", "");
  write_file(pack_ / "B.md", "");
  write_file(pack_ / "\xC3\xA9.md", "");
  write_file(pack_ / "bad\xFF\xFEname", "");
  write_file(pack_ / "win\\style.txt", "");
  write_file(pack_ / "a/z.md", "");
  const auto idx = index();
  EXPECT_THAT(idx.files, ElementsAre("B.md", "a/z.md", "b.md", "bad\xEF\xBF\xBD\xEF\xBF\xBDname",
                                     "win/style.txt", "\xC3\xA9.md"));
}

TEST_F(PackageIndexTest, UnreadableRootFails) {
  const auto missing = build_package_index(home_.home() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  // A root that is a plain file fails too, but the test leaves its error code open.
  write_file(home_.home() / "plain-file", "");
  EXPECT_FALSE(build_package_index(home_.home() / "plain-file").has_value());
}

class PublishLimitsTest : public PackageIndexTest {
 protected:
  // Creates an empty file and then stretches it, so that files of several MiB need no content to
  // be written.
  void sized_file(const std::string& path, std::uint64_t size) {
    fs::create_directories((pack_ / path).parent_path());
    write_file(pack_ / path, "");
    fs::resize_file(pack_ / path, size);
  }
};

// Exactly 500 names pass, and names without a file add 0 bytes to the total. With 501 names the
// count is reported even though the root does not exist, so it must be checked before any file is
// looked up.
TEST_F(PublishLimitsTest, FileCountLimitIsCheckedBeforeTheDisk) {
  const std::vector<std::string> five_hundred(500, "missing");
  EXPECT_EQ(check_publish_limits(pack_, five_hundred), 0u);

  const std::vector<std::string> too_many(501, "missing");
  const auto result = check_publish_limits(home_.home() / "does-not-exist", too_many);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<TooManyFiles>(result.error()));
  EXPECT_EQ(to_string(result.error()), "skill pack has 501 files (limit 500)");
}

// A file of exactly 5242880 bytes passes and its size is returned as the total; one byte more
// fails. The message names the file that broke the limit.
TEST_F(PublishLimitsTest, SingleFileLimitIsInclusive) {
  sized_file("exact.bin", kMaxFileBytes);
  sized_file("over.bin", kMaxFileBytes + 1);
  EXPECT_EQ(check_publish_limits(pack_, {"exact.bin"}), kMaxFileBytes);
  const auto result = check_publish_limits(pack_, {"exact.bin", "over.bin"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "file over.bin is 5242881 bytes (limit 5242880)");
}

TEST_F(PublishLimitsTest, TotalFiresOnTheFileThatCrossesTheLimit) {
  for (int i = 0; i < 5; ++i)
    sized_file("f" + std::to_string(i), kMaxFileBytes);  // exactly 25 MiB
  // Five files of 5242880 bytes make 26214400, which is exactly the limit. The missing name and
  // the link must add nothing: following the link to f0 would count another 5 MiB and go over.
  const std::vector<std::string> exact = {"f0", "f1", "f2", "f3", "f4", "missing", "link"};
  make_symlink(pack_ / "f0", pack_ / "link");
  EXPECT_EQ(check_publish_limits(pack_, exact), kMaxPackBytes);

  sized_file("one-more", 1);
  // This file also breaks the single-file limit, so going on past one-more would give a different
  // error. The reported 26214401 is the running total at the file that crossed the limit, not the
  // size of the whole list.
  sized_file("after", kMaxFileBytes + 10);  // never reached
  const auto result = check_publish_limits(pack_, {"f0", "f1", "f2", "f3", "f4", "one-more", "after"});
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<PackTooLarge>(result.error()));
  EXPECT_EQ(to_string(result.error()), "skill pack is 26214401 bytes (limit 26214400)");
}

}  // namespace
}  // namespace quorval::skillpack::package_index
