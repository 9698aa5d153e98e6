// Draft reads refuse a symbolic link on every component below the skills
// folder (the draft folder, each folder of the path, the file itself and
// the install record's folder), and hostile files where a draft file
// belongs neither block nor get read.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "draft_fixture.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

namespace fs = std::filesystem;
using Code = managed_skill_writer::ManagedSkillErrorCode;
using test_packs::kTeam;
using test_packs::skill_md;
using test_packs::tree;

// Adds a folder outside the skills folder with files that a followed link would expose, and a
// draft "demo" with nested folders in which tests plant links at different depths.
class DraftConfinementTest : public test_packs::DraftTest {
 protected:
  void SetUp() override {
    elsewhere_ = outside("elsewhere");
    test_files::write_file(elsewhere_ / "secret.md", "do not show");
    test_files::write_file(elsewhere_ / "deep" / "secret.md", "do not show");
    // Taken before any test runs, so a later comparison reveals a write that went through a link.
    before_ = tree(elsewhere_);
    install("demo", {{"SKILL.md", skill_md("demo")}, {"docs/a.md", "a"}, {"x/y/z.md", "z"}});
  }

  SkillResult<DraftFileRead> read(const std::string& path) {
    return read_team_skill_draft_file(home(), kTeam, row("demo"), path, 0, std::nullopt);
  }

  // The message has to name the link itself, not the requested path, which proves which component
  // stopped the read. ASSERT_FALSE leaves just this helper, so the calling test goes on with its
  // next check.
  void expect_symlink_refusal(const auto& result, const fs::path& link) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::InvalidSkillFilePath);
    EXPECT_EQ(result.error().message, "symlinks are not allowed in skill packs: " + link.string());
  }

  fs::path elsewhere_;
  std::map<std::string, std::string> before_;
};

// The links sit at the first folder, a middle one, the last one and the file itself. Each target
// exists, so a reader that checked just the final component would return the first three secrets.
TEST_F(DraftConfinementTest, LinkOnAnyComponentOfAReadPathIsRefused) {
  fs::create_directory_symlink(elsewhere_, pack("demo") / "first");
  fs::create_directory_symlink(elsewhere_, pack("demo") / "x" / "middle");
  fs::create_directory_symlink(elsewhere_ / "deep", pack("demo") / "x" / "y" / "last");
  fs::create_symlink(elsewhere_ / "secret.md", pack("demo") / "docs" / "file.md");
  expect_symlink_refusal(read("first/secret.md"), pack("demo") / "first");
  expect_symlink_refusal(read("x/middle/deep/secret.md"), pack("demo") / "x" / "middle");
  expect_symlink_refusal(read("x/y/last/secret.md"), pack("demo") / "x" / "y" / "last");
  expect_symlink_refusal(read("docs/file.md"), pack("demo") / "docs" / "file.md");
  EXPECT_EQ(tree(elsewhere_), before_);
}

TEST_F(DraftConfinementTest, LinkedSkillMdIsNotRead) {
  fs::remove(pack("demo") / "SKILL.md");
  fs::create_symlink(elsewhere_ / "secret.md", pack("demo") / "SKILL.md");
  // Building the draft's view reads SKILL.md too, so it must refuse the link just as a direct file
  // read does.
  expect_symlink_refusal(get_team_skill_draft(home(), kTeam, row("demo")), pack("demo") / "SKILL.md");
  expect_symlink_refusal(read("SKILL.md"), pack("demo") / "SKILL.md");
}

TEST_F(DraftConfinementTest, LinkedDraftFolderIsRefused) {
  // The target lies inside the home folder, so the refusal is due to the link itself and not to
  // where it leads.
  const fs::path real = home() / "real-draft";
  fs::rename(pack("demo"), real);
  fs::create_directory_symlink(real, pack("demo"));
  const auto before = tree(real);
  expect_symlink_refusal(get_team_skill_draft(home(), kTeam, row("demo")), pack("demo"));
  expect_symlink_refusal(read("SKILL.md"), pack("demo"));
  // Computed from the real folder, so the expected digest matches the content and cannot be what
  // makes the update fail.
  const std::string digest = managed_skill_writer::pack_digest(real).value();
  expect_symlink_refusal(
      update_team_skill_draft(home(), kTeam, row("demo"),
                              {.slug = "demo", .content = skill_md("demo", "x"), .expected_digest = digest}),
      pack("demo"));
  // The refused update must not have written through the link.
  EXPECT_EQ(tree(real), before);
}

TEST_F(DraftConfinementTest, LinkedRecordFolderCountsAsNoRecord) {
  // A record planted outside would claim the draft for this team.
  fs::rename(pack("demo") / ".dunmire", elsewhere_ / ".dunmire");
  fs::create_directory_symlink(elsewhere_ / ".dunmire", pack("demo") / ".dunmire");
  const auto view = get_team_skill_draft(home(), kTeam, row("demo"));
  ASSERT_TRUE(view);
  // Unlike a linked draft folder this is not an error for the view: the record is taken as absent
  // and the state becomes Missing. Reading a file does need a record and fails.
  EXPECT_EQ(view->state, DraftState::Missing);
  const auto file = read("docs/a.md");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "team skill demo has no install record");
}

// The skills folder gets a different check from the components below it: the refusal is about
// resolving outside the home folder, and the message says so instead of naming a forbidden link.
TEST_F(DraftConfinementTest, SkillsFolderLinkedOutsideTheHomeIsRefused) {
  fs::rename(skills(), elsewhere_ / "skills");
  fs::create_directory_symlink(elsewhere_ / "skills", skills());
  const auto view = get_team_skill_draft(home(), kTeam, row("demo"));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, Code::InvalidSkillFilePath);
  EXPECT_EQ(view.error().message, "skills folder resolves outside the home folder: " + skills().string());
  EXPECT_FALSE(read("docs/a.md"));
}

// Two slugs hold a separator; "." and ".." hold none but still name no folder of their own. Both
// entry points must refuse them, and "../elsewhere" would otherwise step out of the skills folder.
TEST_F(DraftConfinementTest, SlugMustNameOneFolder) {
  for (const std::string slug : {"../elsewhere", "a/b", "..", "."}) {
    const auto view = get_team_skill_draft(home(), kTeam, row(slug));
    ASSERT_FALSE(view) << slug;
    EXPECT_EQ(view.error().code, Code::InvalidSkillSlug) << slug;
    EXPECT_FALSE(read_team_skill_draft_file(home(), kTeam, row(slug), "secret.md", 0, std::nullopt)) << slug;
  }
}

TEST_F(DraftConfinementTest, HostileFilesNeitherBlockNorGetRead) {
  ASSERT_EQ(::mkfifo((pack("demo") / "pipe").c_str(), 0600), 0);
  fs::create_directories(pack("demo") / "folder");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"pipe", "file pipe not found in draft"},
      {"folder", "file folder not found in draft"},
      {"docs", "file docs not found in draft"},
  };
  for (const auto& c : cases) {
    const auto file = read(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().code, Code::SkillNotFound);
    EXPECT_EQ(file.error().message, c.message);
  }
  EXPECT_TRUE(get_team_skill_draft(home(), kTeam, row("demo")));  // the listing passes the FIFO over
}

// A FIFO elsewhere in the draft is passed over, but the view cannot do without SKILL.md, so here
// the whole call fails, and with a write-failed code instead of not found.
TEST_F(DraftConfinementTest, FifoAsSkillMdFailsTheReadWithoutBlocking) {
  fs::remove(pack("demo") / "SKILL.md");
  ASSERT_EQ(::mkfifo((pack("demo") / "SKILL.md").c_str(), 0600), 0);
  const auto view = get_team_skill_draft(home(), kTeam, row("demo"));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, Code::SkillWriteFailed);
  EXPECT_EQ(view.error().message, "SKILL.md is not a regular file");
}

TEST_F(DraftConfinementTest, HugeFileIsListedButNotReadWhole) {
  test_files::write_file(pack("demo") / "huge.bin", "");
  // Extends the empty file to one byte past the read limit without writing data, which makes the
  // boundary cheap to test.
  ASSERT_EQ(::truncate((pack("demo") / "huge.bin").c_str(), kMaxReadFileBytes + 1), 0);  // sparse
  const auto file = read("huge.bin");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, Code::SkillWriteFailed);
  // The same file that cannot be read must not spoil the listing: it stays in the view with the
  // reason it was left out.
  const auto view = get_team_skill_draft(home(), kTeam, row("demo"));
  ASSERT_TRUE(view);
  bool listed = false;
  for (const DraftPackFile& entry : view->files) {
    if (entry.path == "huge.bin") {
      listed = true;
      EXPECT_EQ(entry.omitted, "too_large");
    }
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace keshd::workspace::team_skill_draft
