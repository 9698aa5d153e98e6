/*
 * Checks how registry fields are merged into the header of a skill's SKILL.md. The fixture tests
 * write a skill folder in a temporary home, call write_registry_frontmatter on it and compare the
 * resulting text exactly, so field order, quoting and line ends all count. The call gives true
 * after a rewrite and false when the folder has no SKILL.md file. The last test covers scalar
 * alone, with the same trimming that the full rewrite shows.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/skillpack/frontmatter.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::frontmatter {
namespace {

namespace fs = std::filesystem;
using skillpack::testing::make_symlink;
using skillpack::testing::read_text;
using skillpack::testing::write_file;

class RegistryFrontmatterTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  // Built from home_, so home_ must stay declared above it.
  fs::path skill_ = home_.home() / "skill";
};

TEST_F(RegistryFrontmatterTest, StampsRegistryFieldsInOrderAndKeepsTheRest) {
  write_file(
      skill_ / "SKILL.md",
      "---\r\nlicense: MIT\r\nowner: someone\r\nname: old\r\nrequires: [a]\r\n---\r\n\r\n# Body\r\ntext\r\n",
      0640);
  // A blank owner and an empty requires_ list both remove the line already in the file, while the
  // unknown license line survives after the registry's own. The CRLF ends become LF, and the blank
  // line below the header goes.
  const RegistryFrontmatter fields{.name = "  Code Review ",
                                   .description = "Reviews: diffs",
                                   .owner = "   ",
                                   .category = std::nullopt,
                                   .when_to_use = "multi\nline",
                                   .requires_ = std::vector<std::string>{},
                                   .version = -3};
  ASSERT_EQ(write_registry_frontmatter(skill_, fields), true);
  EXPECT_EQ(read_text(skill_ / "SKILL.md"),
            "---\n"
            "name: Code Review\n"
            "description: \"Reviews: diffs\"\n"
            "when_to_use: |\n"
            "  multi\n"
            "  line\n"
            "version: -3\n"
            "source: team\n"
            "license: MIT\n"
            "---\n"
            "# Body\n"
            "text\n");
  struct stat st {};
  ASSERT_EQ(::stat((skill_ / "SKILL.md").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions, which a rewrite must carry over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(skill_), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(RegistryFrontmatterTest, RequiresIsWrittenAsAList) {
  write_file(skill_ / "SKILL.md", "plain body");
  const RegistryFrontmatter fields{.requires_ = std::vector<std::string>{"git", "node"}, .version = 4};
  ASSERT_EQ(write_registry_frontmatter(skill_, fields), true);
  EXPECT_EQ(read_text(skill_ / "SKILL.md"),
            "---\nrequires:\n  - git\n  - node\nversion: 4\nsource: team\n---\nplain body");
}

TEST_F(RegistryFrontmatterTest, LinkedSkillFileIsRewrittenAtItsTarget) {
  write_file(home_.home() / "shared/SKILL.md", "body");
  make_symlink(home_.home() / "shared/SKILL.md", skill_ / "SKILL.md");
  ASSERT_EQ(write_registry_frontmatter(skill_, {.version = 1}), true);
  EXPECT_TRUE(fs::is_symlink(skill_ / "SKILL.md"));
  // Replacing the path itself would have turned the link into a regular file and left the shared
  // text stale.
  EXPECT_EQ(read_text(home_.home() / "shared/SKILL.md"), "---\nversion: 1\nsource: team\n---\nbody");
}

TEST_F(RegistryFrontmatterTest, MissingSkillFileIsNoError) {
  fs::create_directories(skill_ / "SKILL.md/inner");  // a folder is no skill file
  EXPECT_EQ(write_registry_frontmatter(skill_, {}), false);
  EXPECT_EQ(write_registry_frontmatter(home_.home() / "absent", {}), false);
}

TEST(RegistryScalar, TrimsOrRemoves) {
  using types::skill_frontmatter::Scalar;
  EXPECT_EQ(scalar(std::nullopt), std::nullopt);
  EXPECT_EQ(scalar("  \t"), std::nullopt);
  EXPECT_EQ(scalar(" x "), types::skill_frontmatter::FrontmatterValue(Scalar{"x"}));
}

}  // namespace
}  // namespace quorval::skillpack::frontmatter
