// The roles-and-skills catalogue read from real folders.

#include "workspace/roles_skills/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
using Kind = control::WorkspaceControlError::Kind;

class Scan : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  const fs::path ws_ = home_.home() / "ws";
  const fs::path h_ = home_.home();

  void SetUp() override { fs::create_directories(ws_); }

  // Static, like role(), so that the captureless lambdas in the failure table can call it.
  static void skill(const fs::path& folder, const std::string& text) {
    test_files::write_file(folder / "SKILL.md", text);
  }
  static void role(const fs::path& folder, const std::string& text) {
    test_files::write_file(folder / "ROLE.md", text);
  }

  // A failed scan is recorded as a test failure and an empty state is returned, so the caller goes
  // on without touching a missing value.
  RolesSkillsStateDto scan() {
    auto state = scan_roles_skills_state(ws_);
    EXPECT_TRUE(state.has_value()) << state.error().display();
    return state.value_or(RolesSkillsStateDto{});
  }

  // Returns a pointer into the given state, so that state must be kept in a variable for as long
  // as the result is used. The role_skill flag is needed because an ordinary skill and a role
  // skill are separate entries even under the same name.
  static const ManagedSkillDto* find(const RolesSkillsStateDto& state, const std::string& filename,
                                     bool role_skill) {
    auto it = std::find_if(state.skills.begin(), state.skills.end(), [&](const ManagedSkillDto& s) {
      return s.filename == filename && s.is_role_skill == role_skill;
    });
    return it == state.skills.end() ? nullptr : &*it;
  }
};

TEST_F(Scan, EmptyWorkspaceHasNothing) {
  EXPECT_EQ(scan(), RolesSkillsStateDto{});
}

// The counts at the end follow from this layout: 3 roles and 7 skills, of which lint and write are
// linked and the other 5 are not. The shadowed copies, the empty role folder and the skill two
// levels down add nothing.
TEST_F(Scan, WholeCatalogue) {
  role(ws_ / ".quorval/roles/reviewer",
       "---\nname: Reviewer\n---\n## Available role skills\n- lint: checks\n- ghost: nobody has it\n- lint: "
       "again\n");
  role(ws_ / ".quorval/roles/author", "# Author\n## Available role skills\n- `write`: drafts\n");
  test_files::write_file(ws_ / ".quorval/roles/config.json", R"({"paths":["./team-roles"]})");
  role(ws_ / "team-roles/reviewer", "shadowed by the meta folder's reviewer");
  // An empty ROLE.md still makes a role; its name falls back to the folder name.
  role(ws_ / "team-roles/tester", "");
  fs::create_directories(ws_ / ".quorval/roles/empty");  // no ROLE.md: not a role
  // The name "skills" is reserved for the role skills below it, so even a ROLE.md does not make it
  // a role.
  role(ws_ / ".quorval/roles/skills", "never a role");
  skill(ws_ / ".quorval/roles/skills/write", "---\nname: Ignored\ndescription: drafts text\n---\n");
  skill(ws_ / "team-roles/skills/write", "shadowed role skill");
  skill(ws_ / "team-roles/skills/tidy", "# Tidy up\n");

  skill(ws_ / ".claude/skills/lint", "---\nname: Lint\ndescription: From claude\n---\n");
  // The workspace's lint wins over this one in the home, although they sit in different kinds of
  // folder.
  skill(h_ / ".agents/skills/lint", "global lint, shadowed");
  skill(h_ / ".agents/skills/zeta", "# Zeta\n");
  skill(ws_ / ".agents/skills/deploy-app", "# Deploy\n");
  skill(ws_ / ".agents/skills/group/tool", "# Tool\n");          // one level deeper
  skill(ws_ / ".agents/skills/group/inner/deep", "too deep\n");  // two levels deeper: not found
  skill(h_ / ".claude/skills/alpha", "plain text\n");

  const RolesSkillsStateDto state = scan();

  ASSERT_EQ(state.roles.size(), 3u);
  EXPECT_EQ(state.roles[0].slug, "author");
  EXPECT_EQ(state.roles[1].slug, "reviewer");
  EXPECT_EQ(state.roles[1].name, "Reviewer");
  EXPECT_EQ(state.roles[1].file_path, (ws_ / ".quorval/roles/reviewer/ROLE.md").native());
  EXPECT_EQ(state.roles[2].slug, "tester");
  EXPECT_EQ(state.roles[2].name, "tester");

  std::vector<std::string> order;
  for (const ManagedSkillDto& s : state.skills)
    order.push_back(s.filename + (s.is_role_skill ? "(role)" : ""));
  // Ordinary skills come first and role skills after them, each group sorted by folder name rather
  // than by display name or root.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "deploy-app", "lint", "tool", "zeta", "tidy(role)",
                                             "write(role)"}));

  const ManagedSkillDto* lint = find(state, "lint", false);
  ASSERT_NE(lint, nullptr);
  EXPECT_EQ(lint->source, "claude");
  EXPECT_EQ(lint->name, "Lint");
  EXPECT_EQ(lint->description, "From claude");
  EXPECT_EQ(lint->invocation_name, "lint");
  EXPECT_EQ(lint->dir_path, (ws_ / ".claude/skills").native());
  // reviewer lists lint twice, and the repeat is kept.
  EXPECT_EQ(lint->linked_roles, (std::vector<std::string>{"reviewer", "reviewer"}));

  // The built-in name decides the source here: tool, also below the workspace's .agents/skills, is
  // "shared".
  EXPECT_EQ(find(state, "deploy-app", false)->source, "builtin");
  EXPECT_EQ(find(state, "zeta", false)->source, "global-agent");
  EXPECT_EQ(find(state, "alpha", false)->source, "global-claude");
  // The file has neither front matter nor a heading, so the folder name serves as both name and
  // description.
  EXPECT_EQ(find(state, "alpha", false)->name, "alpha");
  EXPECT_EQ(find(state, "alpha", false)->description, "alpha");

  const ManagedSkillDto* tool = find(state, "tool", false);
  ASSERT_NE(tool, nullptr);
  // The invocation name carries the group, while the file name is only the last folder and
  // dir_path is the folder that directly holds it.
  EXPECT_EQ(tool->invocation_name, "group/tool");
  EXPECT_EQ(tool->dir_path, (ws_ / ".agents/skills/group").native());
  EXPECT_EQ(tool->source, "shared");

  const ManagedSkillDto* write = find(state, "write", true);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->name, "write");  // front matter not consulted for a role skill's name
  EXPECT_EQ(write->description, "drafts text");
  EXPECT_EQ(write->source, "local");
  EXPECT_EQ(write->dir_path, (ws_ / ".quorval/roles/skills").native());
  EXPECT_EQ(write->linked_roles, (std::vector<std::string>{"author"}));
  EXPECT_EQ(find(state, "tidy", true)->dir_path, (ws_ / "team-roles/skills").native());

  // The names are kept as the role lists them: in order, with the repeat, and including ghost,
  // which no root holds.
  EXPECT_EQ(state.skill_names_by_role.at("reviewer"), (std::vector<std::string>{"lint", "ghost", "lint"}));
  // A role without skills still gets an entry, so a lookup by slug finds an empty list instead of
  // nothing.
  EXPECT_EQ(state.skill_names_by_role.at("tester"), std::vector<std::string>{});
  EXPECT_EQ(state.role_usage_by_skill.at("ghost"), (std::vector<std::string>{"reviewer"}));
  // ghost is listed but no root holds it: not linked.
  EXPECT_EQ(state.metrics, (RolesSkillsMetricsDto{3, 7, 2, 5}));
}

TEST_F(Scan, LinkedFoldersAreFollowedForReading) {
  skill(h_ / "elsewhere/linked", "# Linked\n");
  fs::create_directories(ws_ / ".agents/skills");
  // Reading accepts a linked skill folder, unlike confined::open_dir, which refuses links on the
  // way to a folder being edited.
  fs::create_symlink(h_ / "elsewhere/linked", ws_ / ".agents/skills/linked");
  const RolesSkillsStateDto state = scan();
  ASSERT_EQ(state.skills.size(), 1u);
  EXPECT_EQ(state.skills[0].name, "Linked");
}

TEST_F(Scan, HostileEntriesAreSkipped) {
  fs::create_directories(ws_ / ".agents/skills/fifo");
  // An ordinary open for reading would wait here for a writer, so the scan must check the file
  // type or open without blocking.
  ASSERT_EQ(::mkfifo((ws_ / ".agents/skills/fifo/SKILL.md").c_str(), 0600), 0);
  fs::create_directories(ws_ / ".agents/skills/dir/SKILL.md");  // a folder where the file belongs
  test_files::write_file(ws_ / ".agents/skills/file-not-folder", "x");
  skill(ws_ /
            ".agents/skills/bad\xff"
            "name",
        "# Bad\n");
  fs::create_directories(ws_ / ".agents/skills/loop");
  // The relative target names the link itself, so following it ends in an error instead of a
  // folder; the second link leads into the same loop.
  fs::create_symlink("loop-link", ws_ / ".agents/skills/loop/loop-link");
  fs::create_symlink(ws_ / ".agents/skills/loop/loop-link", ws_ / ".agents/skills/loop/loop-link2");
  // scan() also expects success, so each of these entries has to be passed over without turning
  // into an error.
  EXPECT_EQ(scan().skills.size(), 0u);
}

TEST_F(Scan, UnreadableFilesFailTheScan) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* text;
  };
  const Case cases[] = {
      {"ROLE.md not UTF-8", [](const fs::path& ws) { role(ws / ".quorval/roles/r", "\xff\xfe"); },
       "io error: stream did not contain valid UTF-8"},
      {"SKILL.md larger than a page ever is",
       [](const fs::path& ws) {
         skill(ws / ".agents/skills/huge", "");
         // Extends the file to 64 MiB, 67,108,864 bytes, without writing the content out; the scan
         // must refuse it for its size.
         fs::resize_file(ws / ".agents/skills/huge/SKILL.md", 64ull * 1024 * 1024);
       },
       "io error: file is larger than the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty workspace; otherwise the broken ROLE.md of the first would
    // still be there and could fail the second for the wrong reason.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    c.plant(ws_);
    // Called directly because the scan() helper would count the expected error as a test failure.
    auto state = scan_roles_skills_state(ws_);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().display(), c.text);
  }
}

TEST_F(Scan, TeamSkillRootIsTheUserSkillsFolderWhenPresent) {
  // Without the folder the list is empty: the root is checked for existence, unlike the configured
  // role roots.
  EXPECT_TRUE(team_skill_roots().empty());
  fs::create_directories(h_ / ".agents/skills");
  EXPECT_EQ(team_skill_roots(), std::vector<fs::path>{h_ / ".agents/skills"});
}

}  // namespace
}  // namespace keshd::workspace::roles_skills
