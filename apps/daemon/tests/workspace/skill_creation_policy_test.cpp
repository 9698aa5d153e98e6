/*
 * Checks a fixed policy text in its two uses: appended to a prompt, and written to a file below a
 * workspace's meta folder. The text itself is compared first, so the later tests can take
 * kSkillCreationPolicy as their expected value. The file tests share a fixture with a throwaway
 * home in which the workspace and an outside folder lie side by side. They plant files, folders,
 * FIFOs or links, call materialize_policy_file, then look at the result and at what was planted.
 */
#include "workspace/skill_creation_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::skill_creation_policy {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

// A change to the policy has to be repeated here, in the lines and in the byte count. The marker
// is the first line without its line feed: 7 + 1 + 5 + 1 + 8 + 1 + 7 = 30 bytes.
TEST(SkillCreationPolicy, TheTextIsFixed) {
  const std::vector<std::string> lines = {
      "Quorval skill creation policy:",
      "- Skills are managed with `keshd skill` (start with `keshd skill --help`).",
      "- To create a normal reusable skill, write its folder (SKILL.md plus files) anywhere,",
      "  e.g. /tmp/<slug>, then run `keshd skill create <slug> --from-dir <folder>`.",
      "- New normal skills are stored under ~/.agents/skills/<slug>/.",
      "- Do not create normal skills under .opencode/skills, .pi/skills, or .claude/skills.",
      "- Do not overwrite an existing or built-in skill.",
      "- To find a marketplace skill, use `keshd skill market search <query>`. To add one to the team,",
      "  use `keshd skill market adopt <slug> --install` (or `adopt`, then `keshd skill team install <slug> "
      "--version <n>`).",
      "- To edit an installed team Skill, use `keshd skill team draft show|push`.",
      "  Draft edits stay on this machine until published from the team Skills page.",
      "  Tell the user: new sessions use the draft; other members are unaffected until publish.",
      "- Role-specific skills must continue through the role-management workflow.",
  };
  std::string joined;
  // The line feed goes in front of a line, and not before the first, so the joined text ends
  // without one.
  for (const auto& line : lines)
    joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(kSkillCreationPolicy, joined);
  EXPECT_EQ(kSkillCreationPolicy.size(), 998u);
  EXPECT_EQ(kPolicyMarker.size(), 30u);
  EXPECT_TRUE(kSkillCreationPolicy.starts_with(std::string(kPolicyMarker) + "\n"));
}

// A prompt of nothing but blanks, the ideographic space U+3000 included, gives the policy alone.
// Otherwise the prompt is kept untrimmed and two line feeds go between, so one that already ends
// in a line feed gets three in a row. A prompt that holds the marker line comes back unchanged,
// even when the text after it is not the current policy.
TEST(SkillCreationPolicy, AppendsThePolicyOnce) {
  const std::string policy(kSkillCreationPolicy);
  struct Case {
    const char* name;
    std::string prompt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", policy},
      {"blanks only", " \t\n\u3000", policy},
      {"a prompt", "Be brief.", "Be brief.\n\n" + policy},
      {"ending in a line feed", "Be brief.\n", "Be brief.\n\n\n" + policy},
      {"marker in the middle", "intro\nQuorval skill creation policy:\nold text\nmore",
       "intro\nQuorval skill creation policy:\nold text\nmore"},
      {"already appended", "Be brief.\n\n" + policy, "Be brief.\n\n" + policy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_policy_to_prompt(c.prompt), c.expected);
  }
}

// SetUp makes only the outside folder; the workspace is missing until a test plants something in
// it or the call creates it. temp must stay the first member, because the paths below are
// initialized from it in declaration order.
class PolicyFile : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp;
  fs::path workspace = temp.home() / "ws";
  fs::path file = workspace / ".quorval" / "instructions" / "skill-creation-policy.txt";
  fs::path outside = temp.home() / "outside";

  void SetUp() override { fs::create_directories(outside); }

  std::string outside_listing() const { return test_files::listing(outside); }
};

// The workspace folder is missing too, so three levels of folders are created. The listing also
// shows that no temporary file stays beside the policy.
TEST_F(PolicyFile, CreatesTheFileAndItsFolders) {
  ASSERT_TRUE(materialize_policy_file(workspace));
  EXPECT_EQ(read_file(file), kSkillCreationPolicy);
  EXPECT_EQ(test_files::mode_of(file), 0644u);
  EXPECT_EQ(test_files::listing(file.parent_path()), "skill-creation-policy.txt");
}

TEST_F(PolicyFile, UsesTheBrandsMetaFolder) {
  // The name's outer blanks are dropped and a dot is put in front, so " acme " gives ".acme".
  temp.set_env("QUORVAL_BRAND_SHORT_NAME", " acme ");
  ASSERT_TRUE(materialize_policy_file(workspace));
  EXPECT_EQ(read_file(workspace / ".acme" / "instructions" / "skill-creation-policy.txt"),
            kSkillCreationPolicy);
  EXPECT_FALSE(fs::exists(workspace / ".quorval"));
}

TEST_F(PolicyFile, RewritesADifferentFileAndLeavesAnEqualOneUntouched) {
  write_file(file, std::string(kSkillCreationPolicy) + "\n");
  ASSERT_TRUE(materialize_policy_file(workspace));
  EXPECT_EQ(read_file(file), kSkillCreationPolicy);

  // Setting the time a day back makes a rewrite visible even within the clock's resolution.
  // Writing in place would change the time, and renaming a new file into place would change the
  // inode, so both are checked.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, old);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(materialize_policy_file(workspace));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(fs::last_write_time(file), old);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(PolicyFile, ARewrittenFileKeepsItsMode) {
  write_file(file, "old policy");
  test_files::set_mode(file, 0600);
  ASSERT_TRUE(materialize_policy_file(workspace));
  EXPECT_EQ(read_file(file), kSkillCreationPolicy);
  EXPECT_EQ(test_files::mode_of(file), 0600u);
}

TEST_F(PolicyFile, ReplacesWhatIsNotTheTextAtTheFilesPlace) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file);
  };
  // A FIFO with no writer blocks a plain open for reading, so comparing the old content without
  // regard to the file type would hang here.
  const Case cases[] = {
      {"other text", [](const fs::path& f) { write_file(f, "old policy"); }},
      {"not UTF-8", [](const fs::path& f) { write_file(f, "\xff\xfe"); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    c.plant(file);
    ASSERT_TRUE(materialize_policy_file(workspace));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_file(file), kSkillCreationPolicy);
    fs::remove(file);
  }
}

// The kind and the front of the message name the step that failed; the rest is the system's error
// text. A plain file on the way stops the making of folders with error 20, while a folder at the
// file's own place gets past that step and fails in the write with error 21.
TEST_F(PolicyFile, ReportsFailuresWithTheirMessages) {
  struct Case {
    const char* name;
    fs::path plant_file;  // a plain file planted here
    fs::path plant_dir;   // a folder planted here
    PolicyFileErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"meta folder is a file",
       workspace / ".quorval",
       {},
       PolicyFileErrorKind::CreateDir,
       "create instructions dir: Not a directory (os error 20)"},
      {"instructions folder is a file",
       workspace / ".quorval" / "instructions",
       {},
       PolicyFileErrorKind::CreateDir,
       "create instructions dir: Not a directory (os error 20)"},
      {"the file is a folder",
       {},
       file / "inside",
       PolicyFileErrorKind::Write,
       "write skill creation policy: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file left at .quorval by the first case would keep the second from making a folder
    // there.
    fs::remove_all(workspace);
    if (!c.plant_file.empty()) write_file(c.plant_file, "keep");
    if (!c.plant_dir.empty()) fs::create_directories(c.plant_dir);
    auto result = materialize_policy_file(workspace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    if (!c.plant_file.empty()) {
      EXPECT_EQ(read_file(c.plant_file), "keep");
    }
    if (!c.plant_dir.empty()) {
      EXPECT_TRUE(fs::is_directory(c.plant_dir));
    }
  }
}

// Links planted on the way must not carry the write out of the workspace.
TEST_F(PolicyFile, RefusesLinksThatLeadOutOfTheWorkspace) {
  struct Case {
    const char* name;
    fs::path link;
    fs::path to;
  };
  // A relative target is resolved from the folder that holds the link, so ../outside in the
  // workspace is the same outside folder. Following the dangling link would create missing.txt,
  // which the listing below would show.
  const Case cases[] = {
      {"meta folder", workspace / ".quorval", outside},
      {"instructions folder", workspace / ".quorval" / "instructions", outside},
      {"the file", file, outside / "victim.txt"},
      {"the file, dangling", file, outside / "missing.txt"},
      {"meta folder, relative", workspace / ".quorval", "../outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workspace);
    fs::remove_all(outside);
    write_file(outside / "victim.txt", "victim");
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.to, c.link);

    auto result = materialize_policy_file(workspace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PolicyFileErrorKind::OutsideWorkspace);
    EXPECT_EQ(result.error().message,
              "write skill creation policy: " + file.string() + " leads outside the workspace");
    EXPECT_EQ(outside_listing(), "victim.txt");
    EXPECT_EQ(read_file(outside / "victim.txt"), "victim");
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
}

// Here the making of the folders fails, so the kind is CreateDir and not OutsideWorkspace, as it
// is for a dangling link at the file's own place.
TEST_F(PolicyFile, ADanglingMetaLinkCreatesNothingOutside) {
  fs::create_directories(workspace);
  fs::create_symlink(outside / "missing", workspace / ".quorval");
  auto result = materialize_policy_file(workspace);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PolicyFileErrorKind::CreateDir);
  EXPECT_EQ(outside_listing(), "");
}

TEST_F(PolicyFile, FollowsLinksThatStayInside) {
  {
    SCOPED_TRACE("meta folder linked to another folder of the workspace");
    fs::create_directories(workspace / "shared-meta");
    fs::create_symlink("shared-meta", workspace / ".quorval");
    ASSERT_TRUE(materialize_policy_file(workspace));
    EXPECT_EQ(read_file(workspace / "shared-meta" / "instructions" / "skill-creation-policy.txt"),
              kSkillCreationPolicy);
  }
  {
    SCOPED_TRACE("the file linked to another file of the workspace");
    fs::remove_all(workspace);
    write_file(workspace / "docs" / "policy.txt", "old");
    fs::create_directories(file.parent_path());
    fs::create_symlink(workspace / "docs" / "policy.txt", file);
    ASSERT_TRUE(materialize_policy_file(workspace));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(workspace / "docs" / "policy.txt"), kSkillCreationPolicy);
  }
  {
    SCOPED_TRACE("the workspace itself reached through a link");
    fs::remove_all(workspace);
    fs::create_directories(temp.home() / "real-ws");
    // With the workspace itself a link, the policy file resolves into real-ws. Containment has to
    // be judged against the resolved workspace; measured against the path as given, the file would
    // count as outside.
    fs::create_symlink(temp.home() / "real-ws", workspace);
    ASSERT_TRUE(materialize_policy_file(workspace));
    EXPECT_EQ(read_file(temp.home() / "real-ws" / ".quorval" / "instructions" / "skill-creation-policy.txt"),
              kSkillCreationPolicy);
  }
}

}  // namespace
}  // namespace keshd::workspace::skill_creation_policy
