// The control store's role and skill operations on real folders: what they
// write, read back and remove, and every way out of the workspace they
// refuse with nothing outside touched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/control/local_control_store.hpp"
#include "workspace/control/workspace_id.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
using roles_skills::UpsertRoleRequest;
using roles_skills::UpsertSkillRequest;
using Kind = WorkspaceControlError::Kind;

// Every test starts from a new temporary home with an empty workspace `ws` inside it and a folder
// of victim files beside it. The store is given only the layout, so each operation names its
// workspace through `id_`. The refusal tests compare the outside folder before and after a call,
// which makes an escape show up even when the returned error looks right.
class RolesSkillsStore : public ::testing::Test {
 protected:
  // Must stay the first member: the paths and the store below are initialised from it, in order of
  // declaration, and it is destroyed after them.
  quorval::testing::TempHome home_;
  const fs::path h_ = home_.home();
  const fs::path ws_ = h_ / "ws";
  // Beside the home, so outside both the workspace and the home.
  const fs::path outside_ = h_.parent_path() / "outside";
  LocalControlStore store_{Layout(home_.keshd_home())};
  std::string id_;

  void SetUp() override {
    fs::create_directories(ws_);
    id_ = encode_workspace_path(ws_).value();
    // The victims hold real ROLE.md and SKILL.md files, so an operation that got this far would
    // find something valid to overwrite or remove. A refusal therefore can't be put down to a
    // missing target. `skills/victim` serves the cases that link `.agents` or `.claude/skills` out
    // of the workspace.
    test_files::write_file(outside_ / "victim/ROLE.md", "victim role");
    test_files::write_file(outside_ / "victim/SKILL.md", "victim skill");
    test_files::write_file(outside_ / "skills/victim/SKILL.md", "victim skill");
  }

  // Everything under the outside folder, with contents: compared before and
  // after a refused operation.
  std::string outside_snapshot() const {
    // Each entry gives one line of path, "|" and, for a regular file, its contents. Folders are
    // listed too, so a new empty folder changes the result as well. The entries aren't sorted: the
    // comparison relies on two walks of an unchanged folder giving the same order.
    std::string out;
    for (auto it = fs::recursive_directory_iterator(outside_); it != fs::recursive_directory_iterator();
         ++it) {
      out += it->path().native() + "|";
      if (it->is_regular_file()) out += test_files::read_file(it->path());
      out += "\n";
    }
    return out;
  }

  // The fields are, in order, content, skill name, folder path and filename. With only the content
  // set, the folder name comes from the identifier passed to put_skill and the place is the
  // default `.agents/skills`.
  static UpsertSkillRequest skill_body(std::string content) { return {std::move(content), {}, {}, {}}; }
  // Without a target, put_role places the file by its role id. With one, the target decides the
  // place.
  static UpsertRoleRequest role_body(std::string text, std::optional<std::string> target = {}) {
    return {std::move(text), std::move(target)};
  }
  // The argument is raw JSON put in unquoted, so it must be a whole array: `["./team-roles"]`
  // gives `{"paths":["./team-roles"]}`.
  void roles_config(const std::string& paths_json) {
    test_files::write_file(ws_ / ".quorval/roles/config.json", R"({"paths":)" + paths_json + "}");
  }
};

// Only the start of the text is compared, because several messages end in a path that depends on
// the temporary home. text() lacks the prefix that display() puts in front: "role dev not found"
// against "not found: role dev not found".
void expect_refused(const WorkspaceControlError& error, Kind kind, const std::string& text_start) {
  EXPECT_EQ(error.kind(), kind) << error.display();
  EXPECT_TRUE(error.text().starts_with(text_start)) << error.display();
}

// ---- reading ---------------------------------------------------------------

TEST_F(RolesSkillsStore, ReadsGiveTheScannedLists) {
  test_files::write_file(ws_ / ".quorval/roles/dev/ROLE.md", "# Dev\n");
  test_files::write_file(ws_ / ".agents/skills/lint/SKILL.md", "# Lint\n");
  auto state = store_.get_roles_skills_state(id_);
  ASSERT_TRUE(state.has_value());
  auto roles = store_.get_roles(id_);
  auto skills = store_.get_skills(id_);
  ASSERT_TRUE(roles.has_value() && skills.has_value());
  EXPECT_EQ(*roles, state->roles);
  EXPECT_EQ(*skills, state->skills);
  ASSERT_EQ(skills->size(), 1u);
  // The file has no front matter, so the name comes from its heading. The capital letter tells it
  // apart from the folder name `lint`.
  EXPECT_EQ((*skills)[0].name, "Lint");
}

TEST_F(RolesSkillsStore, EveryOperationRefusesAnIdentifierThatIsNoWorkspace) {
  // A well-formed identifier is the base64url form of a path. This one decodes properly but names
  // a folder that was never created, so the error can quote the path.
  const std::string bad = base64url_encode((h_ / "missing").native());
  const std::string text = "workspace not found: " + (h_ / "missing").native();
  EXPECT_EQ(store_.get_roles_skills_state(bad).error().display(), text);
  // "%" is not in the base64url alphabet, so this covers an identifier that can't be decoded at
  // all. It ends in the same kind of error as a missing folder.
  EXPECT_EQ(store_.get_skills("%%").error().kind(), Kind::WorkspaceNotFound);
  EXPECT_EQ(store_.get_roles(bad).error().display(), text);
  EXPECT_EQ(store_.put_skill(bad, "s", skill_body("x")).error().display(), text);
  EXPECT_EQ(store_.delete_skill(bad, "s", std::nullopt).error().display(), text);
  EXPECT_EQ(store_.put_role(bad, "r", role_body("x")).error().display(), text);
  EXPECT_EQ(store_.delete_role(bad, "r", std::nullopt).error().display(), text);
  // The home itself is never a workspace.
  EXPECT_EQ(store_.delete_skill(base64url_encode(h_.native()), "s", std::nullopt).error().kind(),
            Kind::WorkspaceNotFound);
}

// ---- put_skill -------------------------------------------------------------

TEST_F(RolesSkillsStore, PutSkillNamedBySkillName) {
  // The skill name wins over the identifier and is turned into a folder name: lower case, with the
  // two spaces becoming one hyphen. The content has four lines because the description takes only
  // the first three, joined by spaces.
  UpsertSkillRequest body{"First line\nSecond\nThird\nFourth", "My Great  Skill", {}, {}};
  auto skill = store_.put_skill(id_, "ignored-id", body);
  ASSERT_TRUE(skill.has_value()) << skill.error().display();
  const fs::path file = ws_ / ".agents/skills/my-great-skill/SKILL.md";
  // Content without front matter gets a generated block and a heading. The heading keeps the skill
  // name as given, with both spaces, while `name:` carries the folder form. A final newline is
  // added.
  EXPECT_EQ(test_files::read_file(file),
            "---\nname: my-great-skill\ndescription: First line Second Third\n---\n\n# My Great  Skill\n\n"
            "First line\nSecond\nThird\nFourth\n");
  EXPECT_EQ(skill->filename, "my-great-skill");
  EXPECT_EQ(skill->name, "my-great-skill");
  EXPECT_EQ(skill->invocation_name, "my-great-skill");
  EXPECT_EQ(skill->description, "First line Second Third");
  // The returned content is the whole file as stored, generated front matter included, not the
  // text that was sent.
  EXPECT_EQ(skill->content, test_files::read_file(file));
  EXPECT_EQ(skill->source, "shared");
  // This is the folder that holds the skills, not the skill's own folder.
  EXPECT_EQ(skill->dir_path, (ws_ / ".agents/skills").native());
  EXPECT_TRUE(skill->linked_roles.empty());
  EXPECT_FALSE(skill->is_role_skill);
}

TEST_F(RolesSkillsStore, PutSkillFolderNameChoices) {
  struct Case {
    const char* name;
    UpsertSkillRequest body;
    const char* folder;
  };
  // The order of choice is filename, then skill name, then identifier. A filename is used
  // unchanged, so `Given_Name` keeps its capitals and underscore, while `Fine Name` becomes
  // `fine-name`. The escaped bytes are two accented letters in UTF-8; they leave nothing to build
  // a folder name from, so the identifier takes over.
  const Case cases[] = {
      {"filename as it stands", {"c", "Other Name", {}, "Given_Name"}, "Given_Name"},
      {"empty filename falls to skillName", {"c", "Fine Name", {}, ""}, "fine-name"},
      {"non-ASCII skillName falls to the identifier", {"c", "\xC3\xA9\xC3\xA8", {}, {}}, "the-id"},
      {"nothing given: the identifier", {"c", {}, {}, {}}, "the-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, folders from earlier cases would stay and the listing below would hold more
    // than one name.
    fs::remove_all(ws_ / ".agents");
    auto skill = store_.put_skill(id_, "the-id", c.body);
    ASSERT_TRUE(skill.has_value()) << skill.error().display();
    EXPECT_EQ(skill->filename, c.folder);
    EXPECT_EQ(test_files::listing(ws_ / ".agents/skills"), c.folder);
  }
}

TEST_F(RolesSkillsStore, PutSkillKeepsGivenFrontMatterAndReportsShadowingAndLinks) {
  // The role names `lint` under its available skills, and this entry is what later puts `dev` in
  // `linked_roles`.
  test_files::write_file(ws_ / ".quorval/roles/dev/ROLE.md", "## Available role skills\n- lint: x\n");
  test_files::write_file(ws_ / ".claude/skills/lint/SKILL.md", "# Claude lint\n");
  // The text opens with a blank line and ends with two newlines. The front matter is still
  // recognised, so none is generated, and the stored file loses the leading line and keeps one
  // newline at the end.
  auto skill = store_.put_skill(id_, "lint", skill_body("\n---\nname: Lint\ndescription: d\n---\nbody\n\n"));
  ASSERT_TRUE(skill.has_value()) << skill.error().display();
  EXPECT_EQ(test_files::read_file(ws_ / ".agents/skills/lint/SKILL.md"),
            "---\nname: Lint\ndescription: d\n---\nbody\n");
  EXPECT_EQ(skill->name, "Lint");
  EXPECT_EQ(skill->source, std::nullopt);  // ".claude/skills" holds the name first
  EXPECT_EQ(skill->linked_roles, std::vector<std::string>{"dev"});

  auto builtin = store_.put_skill(id_, "deploy-app", skill_body("x"));
  ASSERT_TRUE(builtin.has_value());
  // The file was written to the workspace, yet the source reported is the built-in skill of that
  // name. As with the `.claude` skill above, the source tells who holds the name, not where the
  // write went.
  EXPECT_EQ(builtin->source, "builtin");
}

TEST_F(RolesSkillsStore, PutSkillIntoTheUserSkillsFolder) {
  // An absolute folder in the home is accepted here because it is the user's skills folder.
  // Another place in the home, such as `docs`, is refused in PutSkillRefusesEveryWayOut.
  UpsertSkillRequest body{"x", {}, (h_ / ".agents/skills").native(), {}};
  auto skill = store_.put_skill(id_, "mine", body);
  ASSERT_TRUE(skill.has_value()) << skill.error().display();
  EXPECT_TRUE(fs::is_regular_file(h_ / ".agents/skills/mine/SKILL.md"));
  EXPECT_EQ(skill->source, "global-agent");
}

TEST_F(RolesSkillsStore, PutSkillReplacesTheFileInsteadOfWritingThroughIt) {
  test_files::write_file(ws_ / ".agents/skills/s/SKILL.md", "old");
  // Both names share one file on disk. Writing in place would change `twin` too, whereas a new
  // file renamed over SKILL.md leaves `twin` with the old contents.
  fs::create_hard_link(ws_ / ".agents/skills/s/SKILL.md", ws_ / "twin");
  ASSERT_TRUE(store_.put_skill(id_, "s", skill_body("new")).has_value());
  EXPECT_EQ(test_files::read_file(ws_ / "twin"), "old");
  // A search rather than an exact comparison, since front matter and a heading are generated
  // around the text.
  EXPECT_NE(test_files::read_file(ws_ / ".agents/skills/s/SKILL.md").find("new"), std::string::npos);
}

TEST_F(RolesSkillsStore, ReadersNeverSeeAHalfWrittenSkill) {
  // Two whole texts, large enough that a write in place would be seen half done.
  const std::string a = "---\nname: s\n---\n" + std::string(256 * 1024, 'a') + "\n";
  const std::string b = "---\nname: s\n---\n" + std::string(256 * 1024, 'b') + "\n";
  // The first write must finish before the reader starts, or a read of the missing file would
  // match neither text and count as torn.
  ASSERT_TRUE(store_.put_skill(id_, "s", skill_body(a)).has_value());
  const fs::path file = ws_ / ".agents/skills/s/SKILL.md";

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = test_files::read_file(file);
      if (seen != a && seen != b) ++torn;
    }
  });
  // A second store, as another process's would be: only the rename orders them.
  LocalControlStore other{Layout(home_.keshd_home())};
  std::thread writer([&] {
    // The two loops choose opposite texts for the same `i`: at 0 this one writes `b` and the other
    // `a`. Contents thus keep changing even when the writers run in step.
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(other.put_skill(id_, "s", skill_body(i % 2 ? a : b)).has_value());
  });
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(store_.put_skill(id_, "s", skill_body(i % 2 ? b : a)).has_value());
  // The order matters: the reader must run until the last write is done, and only after it has
  // been joined is `torn` final.
  writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // Writers may use temporary files on the way, but none may be left beside the skill.
  EXPECT_EQ(test_files::listing(ws_ / ".agents/skills/s"), "SKILL.md");
}

TEST_F(RolesSkillsStore, PutSkillRefusesEveryWayOut) {
  struct Case {
    const char* name;
    // Sets up the links a case needs in the emptied workspace. It is null for cases where the
    // request alone is enough to be refused.
    std::function<void(const fs::path& ws, const fs::path& outside)> plant;
    UpsertSkillRequest body;
    Kind kind;
    const char* text;
  };
  // The cases cover three barriers. The first is the folder name, where slashes, dot-dot and a
  // leading dot are refused. The second is the folder path: `../../outside` leaves the home, and
  // `../docs` stays in the home but is no skills folder. The third is links, which are followed
  // before the check, so a path that reads as inside the workspace is refused if it really leads
  // out.
  const Case cases[] = {
      {"slash in filename", nullptr, {"c", {}, {}, "a/b"}, Kind::InvalidInput, "unsafe path segment \"a/b\""},
      {"dot-dot filename", nullptr, {"c", {}, {}, ".."}, Kind::InvalidInput, "unsafe path segment"},
      {"hidden filename",
       nullptr,
       {"c", {}, ".", ".git"},
       Kind::InvalidInput,
       "unsafe path segment \".git\""},
      {"dirPath climbing out",
       nullptr,
       {"c", {}, "../../outside", {}},
       Kind::InvalidInput,
       "path escapes workspace and home: "},
      {"dirPath elsewhere in the home",
       nullptr,
       {"c", {}, "../docs", {}},
       Kind::InvalidInput,
       "path escapes workspace and home: "},
      {"dirPath through a link out of the workspace",
       [](const fs::path& ws, const fs::path& outside) { fs::create_symlink(outside, ws / "out"); },
       {"c", {}, "out", "victim"},
       Kind::InvalidInput,
       "path escapes workspace and home: "},
      {".agents linked out of the workspace",
       [](const fs::path& ws, const fs::path& outside) { fs::create_symlink(outside, ws / ".agents"); },
       {"c", {}, {}, "victim"},
       Kind::InvalidInput,
       "path escapes workspace and home: "},
      {"skill folder linked out of the workspace",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(ws / ".agents/skills");
         // Only the last folder is a link here; `.agents/skills` itself is real. Checking the
         // holding folder alone would let the write through into the victim.
         fs::create_symlink(outside / "victim", ws / ".agents/skills/victim");
       },
       {"c", {}, {}, "victim"},
       Kind::InvalidInput,
       "path escapes workspace and home: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link without following it, so clearing away an earlier case's
    // links leaves the outside folder alone.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    if (c.plant) c.plant(ws_, outside_);
    const std::string before = outside_snapshot();
    auto skill = store_.put_skill(id_, "id", c.body);
    ASSERT_FALSE(skill.has_value());
    expect_refused(skill.error(), c.kind, c.text);
    EXPECT_EQ(outside_snapshot(), before);
    // A refusal must come before any folder is created. These are the folders that the `../docs`,
    // `.git` and `a/b` cases would have left inside the home or workspace, where the snapshot
    // doesn't look.
    EXPECT_FALSE(fs::exists(h_ / "docs"));
    EXPECT_FALSE(fs::exists(ws_ / ".git"));
    EXPECT_FALSE(fs::exists(ws_ / ".agents/skills/a"));
  }
}

// ---- delete_skill ----------------------------------------------------------

TEST_F(RolesSkillsStore, DeleteSkillFromEachPlace) {
  test_files::write_file(ws_ / ".agents/skills/shared/SKILL.md", "x");
  // A second file in a subfolder shows that the whole skill folder goes, not just SKILL.md.
  test_files::write_file(ws_ / ".agents/skills/shared/scripts/run.sh", "x");
  test_files::write_file(ws_ / ".quorval/roles/skills/role-skill/SKILL.md", "x");
  test_files::write_file(ws_ / ".claude/skills/claude-skill/SKILL.md", "x");
  test_files::write_file(h_ / ".claude/skills/mine/SKILL.md", "x");

  EXPECT_EQ(store_.delete_skill(id_, "shared", std::nullopt), ApplyOutcome::ReloadRequired);
  // An empty folder string counts as none given, so the default places are searched and the skill
  // is found under the role skills.
  EXPECT_EQ(store_.delete_skill(id_, "role-skill", ""), ApplyOutcome::ReloadRequired);
  // Without a folder only the shared and meta role skills are looked at.
  EXPECT_EQ(store_.delete_skill(id_, "claude-skill", std::nullopt).error().display(),
            "not found: skill claude-skill not found");
  EXPECT_EQ(store_.delete_skill(id_, "claude-skill", ".claude/skills"), ApplyOutcome::ReloadRequired);
  EXPECT_EQ(store_.delete_skill(id_, "mine", (h_ / ".claude/skills").native()), ApplyOutcome::ReloadRequired);

  EXPECT_FALSE(fs::exists(ws_ / ".agents/skills/shared"));
  EXPECT_FALSE(fs::exists(ws_ / ".quorval/roles/skills/role-skill"));
  EXPECT_FALSE(fs::exists(ws_ / ".claude/skills/claude-skill"));
  EXPECT_FALSE(fs::exists(h_ / ".claude/skills/mine"));
  // Removing the last skill leaves the skills folder itself in place.
  EXPECT_TRUE(fs::is_directory(ws_ / ".agents/skills"));
}

TEST_F(RolesSkillsStore, DeleteSkillOfALinkRemovesTheLinkOnly) {
  test_files::write_file(ws_ / "real/linked/SKILL.md", "x");
  fs::create_directories(ws_ / ".agents/skills");
  fs::create_symlink(ws_ / "real/linked", ws_ / ".agents/skills/linked");
  // Unlike put_skill, which refuses a skill folder linked outside, deleting is allowed here: it
  // removes the link in the workspace and never goes into its target.
  fs::create_symlink(outside_ / "victim", ws_ / ".agents/skills/victim");
  EXPECT_EQ(store_.delete_skill(id_, "linked", std::nullopt), ApplyOutcome::ReloadRequired);
  EXPECT_EQ(store_.delete_skill(id_, "victim", std::nullopt), ApplyOutcome::ReloadRequired);
  EXPECT_EQ(test_files::listing(ws_ / ".agents/skills"), "");
  EXPECT_TRUE(fs::exists(ws_ / "real/linked/SKILL.md"));
  EXPECT_EQ(test_files::read_file(outside_ / "victim/SKILL.md"), "victim skill");
}

TEST_F(RolesSkillsStore, DeleteSkillRefusesEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& home, const fs::path& outside)> plant;
    const char* skill;
    std::optional<std::string> dir;
    Kind kind;
    const char* text;
    const char* kept;  // relative to the workspace's parent (the home)
  };
  // A SKILL.md is planted so that `.git` would pass as a skill. The refusal must then come from
  // the name, not from a missing file.
  auto git = [](const fs::path& ws, const fs::path&, const fs::path&) {
    test_files::write_file(ws / ".git/SKILL.md", "x");
  };
  // `ws/src` looks like a skill, but its parent is the workspace itself, which is no skills root.
  // Without that check, any folder holding a SKILL.md could be removed.
  auto src = [](const fs::path& ws, const fs::path&, const fs::path&) {
    test_files::write_file(ws / "src/SKILL.md", "x");
  };
  // Kinds matter here: a folder without SKILL.md in a proper place is NotFound, while bad names
  // and places are InvalidInput. The kept path guards things inside the home, which the outside
  // snapshot doesn't cover.
  const Case cases[] = {
      {"hidden name", git, ".git", ".", Kind::InvalidInput, "unsafe path segment \".git\"", "ws/.git"},
      {"slash in name", nullptr, "a/b", std::nullopt, Kind::InvalidInput, "unsafe path segment", ""},
      {"folder outside any skills root", src, "src", ".", Kind::InvalidInput,
       "path escapes workspace and home: ", "ws/src"},
      {"folder without SKILL.md",
       [](const fs::path& ws, const fs::path&, const fs::path&) {
         test_files::write_file(ws / ".agents/skills/notes/readme", "x");
       },
       "notes", std::nullopt, Kind::NotFound, "skill notes not found", "ws/.agents/skills/notes/readme"},
      {"dirPath climbing out", nullptr, "victim", "../../outside", Kind::InvalidInput,
       "path escapes workspace and home: ", ""},
      {".agents linked out of the workspace",
       [](const fs::path& ws, const fs::path&, const fs::path& outside) {
         fs::create_symlink(outside, ws / ".agents");
       },
       "victim", std::nullopt, Kind::InvalidInput, "path escapes workspace and home: ", ""},
      {"dirPath through a link out of the workspace",
       [](const fs::path& ws, const fs::path&, const fs::path& outside) {
         // `.claude` is real and only `skills` is a link, so `.claude/skills/victim` leads to the
         // outside `skills/victim`, which does have a SKILL.md.
         fs::create_directories(ws / ".claude");
         fs::create_symlink(outside / "skills", ws / ".claude/skills");
       },
       "victim", ".claude/skills", Kind::InvalidInput, "path escapes workspace and home: ", ""},
      {"role root the workspace's configuration puts in the home",
       [](const fs::path& ws, const fs::path& home, const fs::path&) {
         // The workspace's own configuration names this root and the skill there exists, yet
         // deletion is refused: a workspace can't extend its reach into the home by listing a role
         // root there.
         test_files::write_file(ws / ".quorval/roles/config.json", R"({"paths":["~/shared-roles"]})");
         test_files::write_file(home / "shared-roles/skills/victim/SKILL.md", "x");
       },
       "victim", "~/shared-roles/skills", Kind::InvalidInput,
       "path escapes workspace and home: ", "shared-roles/skills/victim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    if (c.plant) c.plant(ws_, h_, outside_);
    std::optional<std::string> dir = c.dir;
    // "~/…" is not expanded by the store; name the home folder absolutely.
    if (dir && dir->starts_with("~/")) dir = (h_ / dir->substr(2)).native();
    const std::string before = outside_snapshot();
    auto deleted = store_.delete_skill(id_, c.skill, dir);
    ASSERT_FALSE(deleted.has_value());
    expect_refused(deleted.error(), c.kind, c.text);
    EXPECT_EQ(outside_snapshot(), before);
    if (std::string(c.kept) != "") {
      EXPECT_TRUE(fs::exists(h_ / c.kept));
    }
  }
}

// ---- put_role --------------------------------------------------------------

TEST_F(RolesSkillsStore, PutRoleWritesIntoTheBrandRolesFolder) {
  auto role = store_.put_role(id_, "dev", role_body("---\nname: Developer\n---\n## Role\nBuilds."));
  ASSERT_TRUE(role.has_value()) << role.error().display();
  const fs::path file = ws_ / ".quorval/roles/dev/ROLE.md";
  EXPECT_EQ(test_files::read_file(file), "---\nname: Developer\n---\n## Role\nBuilds.\n");
  EXPECT_EQ(role->slug, "dev");
  EXPECT_EQ(role->name, "Developer");
  EXPECT_EQ(role->role, "Builds.");
  EXPECT_EQ(role->file_path, file.native());

  // The store was built before this variable is set, so the change in folder shows that the brand
  // is looked up at the time of the call.
  home_.set_env("QUORVAL_BRAND_SHORT_NAME", "acme");
  // Role text is kept as sent, leading spaces included. It already ends in a newline, so no second
  // one is added, unlike `Builds.` above.
  ASSERT_TRUE(store_.put_role(id_, "ops", role_body("  untrimmed \n")).has_value());
  EXPECT_EQ(test_files::read_file(ws_ / ".acme/roles/ops/ROLE.md"), "  untrimmed \n");
  // Both roles are listed although only `ops` lies in the new brand's folder, so roles under
  // `.quorval` are still read.
  EXPECT_EQ(store_.get_roles(id_)->size(), 2u);
}

TEST_F(RolesSkillsStore, PutRoleAtATargetInsideARoleRoot) {
  // Makes `team-roles` a role root; a target outside every role root would be refused.
  roles_config(R"(["./team-roles"])");
  auto role = store_.put_role(id_, "ignored", role_body("# QA", "team-roles/qa/ROLE.md"));
  ASSERT_TRUE(role.has_value()) << role.error().display();
  // The slug comes from the target's folder; the id passed in has no say once there is a target.
  EXPECT_EQ(role->slug, "qa");
  EXPECT_EQ(test_files::read_file(ws_ / "team-roles/qa/ROLE.md"), "# QA\n");

  test_files::write_file(ws_ / ".quorval/roles/dev/ROLE.md", "old");
  fs::create_hard_link(ws_ / ".quorval/roles/dev/ROLE.md", ws_ / "twin");
  // The target is absolute this time, where the one above was relative to the workspace. Both
  // forms are accepted.
  ASSERT_TRUE(store_.put_role(id_, "x", role_body("new", (ws_ / ".quorval/roles/dev/ROLE.md").native())));
  EXPECT_EQ(test_files::read_file(ws_ / ".quorval/roles/dev/ROLE.md"), "new\n");
  EXPECT_EQ(test_files::read_file(ws_ / "twin"), "old");  // replaced, not written through
}

TEST_F(RolesSkillsStore, PutRoleRefusesEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& outside)> plant;
    const char* role_id;
    std::optional<std::string> target;
    const char* text;
  };
  // Lists the home and the filesystem root as role roots, which would cover nearly any target if
  // the configuration were taken at its word.
  auto home_root = [](const fs::path& ws, const fs::path&) {
    test_files::write_file(ws / ".quorval/roles/config.json", R"({"paths":["~","/"]})");
  };
  // Every refusal here is InvalidInput, so the cases carry no kind. Role ids are checked as folder
  // names, with `skills` reserved because role skills live there. Targets must end in `.md` with
  // something before it, and must lie in a role root but not in its `skills` folder. Links are
  // resolved first, so a role folder linked outside counts as outside the roots.
  const Case cases[] = {
      {"two dots", nullptr, "..", std::nullopt, "unsafe path segment \"..\""},
      {"hidden name", nullptr, ".hidden", std::nullopt, "unsafe path segment \".hidden\""},
      {"the role skills folder", nullptr, "skills", std::nullopt, "reserved role name \"skills\""},
      {"not a .md file", nullptr, "x", ".quorval/roles/x/ROLE.txt", "role file path must end in .md: "},
      {"a bare .md name", nullptr, "x", ".quorval/roles/x/.md", "role file path must end in .md: "},
      {"in the workspace, outside the role roots", nullptr, "x", "src/x.md",
       "role path outside managed role roots: "},
      {"climbing out", nullptr, "x", "../../outside/victim/ROLE.md", "path escapes workspace and home: "},
      {"home file through a configured home root", home_root, "x", "~/.profile.md",
       "role path outside managed role roots: "},
      {"into a role skill", nullptr, "x", ".quorval/roles/skills/tidy/SKILL.md",
       "role path outside managed role roots: "},
      {"role folder linked out of the workspace",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(ws / ".quorval/roles");
         fs::create_symlink(outside / "victim", ws / ".quorval/roles/victim");
       },
       "x", ".quorval/roles/victim/ROLE.md", "role path outside managed role roots: "},
      {"meta folder linked out of the workspace",
       [](const fs::path& ws, const fs::path& outside) { fs::create_symlink(outside, ws / ".quorval"); },
       "victim", std::nullopt, "role path outside managed role roots: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    if (c.plant) c.plant(ws_, outside_);
    std::optional<std::string> target = c.target;
    if (target && target->starts_with("~/")) target = (h_ / target->substr(2)).native();
    const std::string before = outside_snapshot();
    auto role = store_.put_role(id_, c.role_id, role_body("x", target));
    ASSERT_FALSE(role.has_value());
    expect_refused(role.error(), Kind::InvalidInput, c.text);
    EXPECT_EQ(outside_snapshot(), before);
    EXPECT_FALSE(fs::exists(h_ / ".profile.md"));
    // The refused targets lie in folders that don't exist yet; none may be created before the
    // check.
    EXPECT_FALSE(fs::exists(ws_ / "src"));
    EXPECT_FALSE(fs::exists(ws_ / ".quorval/roles/skills"));
  }
}

// ---- delete_role -----------------------------------------------------------

TEST_F(RolesSkillsStore, DeleteRoleBySlugAndByFile) {
  roles_config(R"(["./team-roles"])");
  test_files::write_file(ws_ / ".quorval/roles/dev/ROLE.md", "x");
  test_files::write_file(ws_ / "team-roles/qa/ROLE.md", "x");
  // Deleting by file removes the folder that holds ROLE.md with everything in it, so this note
  // must disappear too.
  test_files::write_file(ws_ / "team-roles/qa/notes/a.md", "x");
  test_files::write_file(ws_ / ".quorval/roles/skills/tidy/SKILL.md", "x");

  EXPECT_EQ(store_.delete_role(id_, "dev", std::nullopt), ApplyOutcome::ReloadRequired);
  // The file points at a real role, so it decides what is removed and the slug is not used.
  EXPECT_EQ(store_.delete_role(id_, "ignored", (ws_ / "team-roles/qa/ROLE.md").native()),
            ApplyOutcome::ReloadRequired);
  EXPECT_FALSE(fs::exists(ws_ / ".quorval/roles/dev"));
  EXPECT_FALSE(fs::exists(ws_ / "team-roles/qa"));
  EXPECT_TRUE(fs::exists(ws_ / ".quorval/roles/skills/tidy/SKILL.md"));
  // Deleting a role that is already gone is an error, not a silent success.
  EXPECT_EQ(store_.delete_role(id_, "dev", std::nullopt).error().display(), "not found: role dev not found");
}

TEST_F(RolesSkillsStore, DeleteRoleOfALinkRemovesTheLinkOnly) {
  test_files::write_file(ws_ / "real/ROLE.md", "x");
  fs::create_directories(ws_ / ".quorval/roles");
  fs::create_symlink(ws_ / "real", ws_ / ".quorval/roles/alias");
  EXPECT_EQ(store_.delete_role(id_, "alias", std::nullopt), ApplyOutcome::ReloadRequired);
  // symlink_status looks at the link itself. A plain exists() follows it, and would also say false
  // for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_ / ".quorval/roles/alias")));
  EXPECT_TRUE(fs::exists(ws_ / "real/ROLE.md"));
}

TEST_F(RolesSkillsStore, DeleteRoleByAFileWhoseFolderIsNoRoleFallsToTheSlug) {
  test_files::write_file(ws_ / ".quorval/roles/dev/ROLE.md", "x");
  test_files::write_file(ws_ / ".quorval/roles/notes/readme.md", "x");
  // `notes` has no ROLE.md, so the file names no role and the slug decides: `dev` is removed and
  // `notes` stays. With the slug `notes` as well, the result is NotFound, as the refusal table
  // below shows.
  EXPECT_EQ(store_.delete_role(id_, "dev", (ws_ / ".quorval/roles/notes/ROLE.md").native()),
            ApplyOutcome::ReloadRequired);
  EXPECT_TRUE(fs::exists(ws_ / ".quorval/roles/notes/readme.md"));
  EXPECT_FALSE(fs::exists(ws_ / ".quorval/roles/dev"));
}

TEST_F(RolesSkillsStore, DeleteRoleRefusesEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& home, const fs::path& outside)> plant;
    const char* slug;
    // "@/…": below the outside folder; "~/…": below the home; "%/…": below
    // the workspace; anything else as it stands.
    std::optional<std::string> file;
    Kind kind;
    const char* text;
    const char* kept;  // as `file`; empty: nothing to check
  };
  // Builds a setup step for the given role roots. It also puts a real role in the home's `victim`
  // folder, so a configured root of `~` has something to lose.
  auto config = [](const char* paths) {
    return [paths](const fs::path& ws, const fs::path& home, const fs::path&) {
      test_files::write_file(ws / ".quorval/roles/config.json", std::string(R"({"paths":)") + paths + "}");
      test_files::write_file(home / "victim/ROLE.md", "x");
    };
  };
  // Puts a ROLE.md straight into the `skills` folder so that it passes for a role. Deleting it
  // would take every role skill with it, so the reserved name must stop it by slug and by file
  // alike.
  auto role_skills = [](const fs::path& ws, const fs::path&, const fs::path&) {
    test_files::write_file(ws / ".quorval/roles/skills/ROLE.md", "x");
    test_files::write_file(ws / ".quorval/roles/skills/tidy/SKILL.md", "x");
  };
  // The way a role is named changes the error. A file outside the permitted roots is InvalidInput,
  // whereas a slug is only looked up within those roots, so a role reachable solely through `~` or
  // a linked meta folder is NotFound. A file directly in a roles root is refused because its
  // folder is the root, and removing that would take all the roles.
  const Case cases[] = {
      {"role root \"/\" in the workspace's configuration", config(R"(["/"])"), "victim", "@/victim/ROLE.md",
       Kind::InvalidInput, "role path outside managed role roots: ", "@/victim/ROLE.md"},
      {"role root \"~\" in the workspace's configuration, by file", config(R"(["~"])"), "victim",
       "~/victim/ROLE.md", Kind::InvalidInput, "role path outside managed role roots: ", "~/victim/ROLE.md"},
      {"role root \"~\" in the workspace's configuration, by slug", config(R"(["~","../.."])"), "victim",
       std::nullopt, Kind::NotFound, "role victim not found", "~/victim/ROLE.md"},
      {"folder is a roles root", nullptr, "x", "%/.quorval/roles/ROLE.md", Kind::InvalidInput,
       "role path outside managed role roots: ", ""},
      {"relative file path", nullptr, "x", "x/ROLE.md", Kind::InvalidInput,
       "role path outside managed role roots: ", ""},
      {"no parent", nullptr, "x", "/", Kind::InvalidInput, "role file path has no parent", ""},
      {"the role skills folder by slug", role_skills, "skills", std::nullopt, Kind::InvalidInput,
       "reserved role name \"skills\"", "%/.quorval/roles/skills/tidy/SKILL.md"},
      {"the role skills folder by file", role_skills, "x", "%/.quorval/roles/skills/ROLE.md",
       Kind::InvalidInput, "reserved role name \"skills\"", "%/.quorval/roles/skills/tidy/SKILL.md"},
      {"hidden slug",
       [](const fs::path& ws, const fs::path&, const fs::path&) {
         test_files::write_file(ws / ".quorval/roles/.git/ROLE.md", "x");
       },
       ".git", std::nullopt, Kind::InvalidInput, "unsafe path segment \".git\"",
       "%/.quorval/roles/.git/ROLE.md"},
      {"dot-dot slug", nullptr, "..", std::nullopt, Kind::InvalidInput, "unsafe path segment", ""},
      {"folder without ROLE.md",
       [](const fs::path& ws, const fs::path&, const fs::path&) {
         test_files::write_file(ws / ".quorval/roles/notes/readme.md", "x");
       },
       "notes", "%/.quorval/roles/notes/ROLE.md", Kind::NotFound, "role notes not found",
       "%/.quorval/roles/notes/readme.md"},
      {"meta folder linked out of the workspace",
       [](const fs::path& ws, const fs::path&, const fs::path& outside) {
         // This role stays in the outside folder for later cases, since the loop doesn't clear it.
         // The snapshot is taken after planting, so the write isn't mistaken for an escape.
         test_files::write_file(outside / "roles/victim/ROLE.md", "x");
         fs::create_symlink(outside, ws / ".quorval");
       },
       "victim", std::nullopt, Kind::NotFound, "role victim not found", "@/roles/victim/ROLE.md"},
      {"role folder's holder linked out of the workspace",
       [](const fs::path& ws, const fs::path&, const fs::path& outside) {
         fs::create_directories(ws / ".quorval/roles");
         // The link is the holder of the role folder, not the role folder itself. Removing
         // `out/victim` would delete real files outside, unlike removing a link that is itself the
         // role.
         fs::create_symlink(outside, ws / ".quorval/roles/out");
       },
       "x", "%/.quorval/roles/out/victim/ROLE.md", Kind::InvalidInput,
       "role path outside managed role roots: ", "@/victim/ROLE.md"},
  };
  // Cutting two characters drops the slash along with the marker. It has to go, because joining a
  // path with an absolute one discards the left side: `@/victim/ROLE.md` must become
  // `victim/ROLE.md` under the outside folder.
  auto place = [&](std::string text) -> fs::path {
    if (text.starts_with("@/")) return outside_ / text.substr(2);
    if (text.starts_with("~/")) return h_ / text.substr(2);
    if (text.starts_with("%/")) return ws_ / text.substr(2);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    // The planted home role lies outside the workspace, so clearing the workspace doesn't remove
    // it.
    fs::remove_all(h_ / "victim");
    fs::create_directories(ws_);
    if (c.plant) c.plant(ws_, h_, outside_);
    std::optional<std::string> file = c.file;
    if (file) file = place(*file).native();
    const std::string before = outside_snapshot();
    auto deleted = store_.delete_role(id_, c.slug, file);
    ASSERT_FALSE(deleted.has_value());
    expect_refused(deleted.error(), c.kind, c.text);
    EXPECT_EQ(outside_snapshot(), before);
    if (std::string(c.kept) != "") {
      EXPECT_TRUE(fs::exists(place(c.kept)));
    }
  }
}

}  // namespace
}  // namespace keshd::workspace::control
