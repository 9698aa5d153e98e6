// The skill pack operations write only inside the skills folder, and the
// skills folder only inside the home folder: links planted anywhere on the
// way, unsafe relative paths and hostile files are refused or passed over,
// and nothing outside is touched.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "workspace/managed_skill_writer/packs.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
using Code = ManagedSkillErrorCode;
using test_packs::dot_entries;
using test_packs::skill_md;
using test_packs::tree;

// Keeps a folder beside the home that holds a valid pack named "demo" and a sentinel file. A link
// leading there would give an operation something real to read, overwrite or delete, so following
// it shows up as a changed tree instead of a harmless miss. The snapshot must be taken after both
// files are written, or every later comparison would fail.
class PackConfinementTest : public test_packs::PackTest {
 protected:
  void SetUp() override {
    elsewhere_ = outside("elsewhere");
    test_files::write_file(elsewhere_ / "demo" / "SKILL.md", skill_md("demo"));
    test_files::write_file(elsewhere_ / "sentinel", "keep me");
    before_ = tree(elsewhere_);
  }

  // The slug also becomes the name in the SKILL.md front matter, so a refusal seen through this
  // helper comes from the folders or the extra files and not from a mismatched SKILL.md.
  SkillResult<ManageSkillResponse> create(const std::string& slug, std::vector<PackFileInput> files = {}) {
    return create_pack(home(), CreatePackRequest{slug, skill_md(slug), std::move(files)},
                       ClaimedTeamContext::unclaimed());
  }

  // Compares entry names, link targets, file modes and contents, so an entry that was added,
  // removed, rewritten or given another mode is noticed. A change of file time alone is not.
  void expect_outside_untouched() { EXPECT_EQ(tree(elsewhere_), before_); }

  fs::path elsewhere_;
  std::map<std::string, std::string> before_;
};

// The link's target already contains a well-formed "demo", so update and get would find a pack
// there if the link were followed. All three operations must instead give the same code and the
// same message.
TEST_F(PackConfinementTest, SkillsFolderLinkedOutsideTheHomeIsRefused) {
  fs::create_directories(home() / ".agents");
  fs::create_directory_symlink(elsewhere_, skills());
  const std::string message = "skills folder resolves outside the home folder: " + skills().string();

  // The list is built in full before the loop body runs, so create, update and get have all
  // finished by the first check.
  for (const auto& result :
       {create("fresh"),
        update_pack(home(), {.slug = "demo", .content = skill_md("demo")}, ClaimedTeamContext::unclaimed()),
        get_pack(home(), "demo")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::InvalidSkillFilePath);
    EXPECT_EQ(result.error().message, message);
  }
  expect_outside_untouched();
}

// Here the link sits one level higher and its target has no "skills" folder. Making the missing
// folders before checking where they resolve would leave an empty one outside the home.
TEST_F(PackConfinementTest, AgentsFolderLinkedOutsideCreatesNothingThere) {
  fs::create_directory_symlink(elsewhere_, home() / ".agents");
  const auto created = create("fresh");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, Code::InvalidSkillFilePath);
  expect_outside_untouched();  // no "skills" folder made at the link's target
}

TEST_F(PackConfinementTest, SkillsFolderLinkedInsideTheHomeIsUsed) {
  fs::create_directories(home() / "dotfiles" / "skills");
  fs::create_directories(home() / ".agents");
  fs::create_directory_symlink(home() / "dotfiles" / "skills", skills());
  const auto created = create("fresh");
  ASSERT_TRUE(created) << created.error().message;
  // The answer gives the path through `.agents/skills`, not the resolved one under `dotfiles`,
  // while the file itself lands in the link's target.
  EXPECT_EQ(created->path, pack("fresh").string());
  EXPECT_EQ(test_files::read_file(home() / "dotfiles" / "skills" / "fresh" / "SKILL.md"), skill_md("fresh"));
}

TEST_F(PackConfinementTest, PackFolderLinkedOutsideIsNeverWrittenThrough) {
  fs::create_directories(skills());
  fs::create_directory_symlink(elsewhere_ / "demo", pack("demo"));
  const std::string message = "symlinks are not allowed in skill packs: " + pack("demo").string();

  // Deleting SKILL.md is refused with this same code even for an ordinary pack, so the code alone
  // does not prove that the link was noticed. The next update has only a plain patch and ties the
  // refusal to the link by its message.
  const auto updated =
      update_pack(home(), {.slug = "demo", .files = {{"x.md", "x"}}, .delete_files = {"SKILL.md"}},
                  ClaimedTeamContext::unclaimed());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code, Code::InvalidSkillFilePath);
  const auto overwritten =
      update_pack(home(), {.slug = "demo", .files = {{"x.md", "x"}}}, ClaimedTeamContext::unclaimed());
  ASSERT_FALSE(overwritten);
  EXPECT_EQ(overwritten.error().message, message);
  const auto created = create("demo");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, message);
  expect_outside_untouched();
  // The link has to survive as a link: replacing it with a real folder would leave the outside
  // untouched but still lose what the user had there.
  EXPECT_TRUE(fs::is_symlink(pack("demo")));
}

// `fs::exists` follows links and reports false for a dangling one, so a check built on it would
// take the slug as free. The entry itself counts as taken, and the answer is SkillAlreadyExists,
// unlike a link to an existing folder, which gets the symlink message.
TEST_F(PackConfinementTest, DanglingPackLinkIsNotCreatedThrough) {
  fs::create_directories(skills());
  fs::create_directory_symlink(elsewhere_ / "not-yet", pack("demo"));
  const auto created = create("demo");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, Code::SkillAlreadyExists);
  EXPECT_FALSE(fs::exists(elsewhere_ / "not-yet"));
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// The three requests write below the link, delete below it and delete the link itself. Each is
// refused, and the message names the link `docs`, not the file asked for.
TEST_F(PackConfinementTest, LinkedSubfolderInsideAPackStopsTheUpdate) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  fs::create_directory_symlink(elsewhere_, pack("demo") / "docs");
  for (const UpdatePackRequest& request :
       {UpdatePackRequest{.slug = "demo", .files = {{"docs/x.md", "x"}}},
        UpdatePackRequest{.slug = "demo", .delete_files = {"docs/sentinel"}},
        UpdatePackRequest{.slug = "demo", .delete_files = {"docs"}}}) {
    const auto updated = update_pack(home(), request, ClaimedTeamContext::unclaimed());
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code, Code::InvalidSkillFilePath);
    EXPECT_EQ(updated.error().message,
              "symlinks are not allowed in skill packs: " + (pack("demo") / "docs").string());
  }
  expect_outside_untouched();
  EXPECT_TRUE(dot_entries(skills()).empty());
}

TEST_F(PackConfinementTest, UnsafeRelativePathsAreRefusedBeforeAnyWrite) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  const auto pack_before = tree(pack("demo"));
  const std::string escape = "../../../" + elsewhere_.filename().string() + "/sentinel";
  // The NUL case passes its length of 5 explicitly, which keeps the bytes after the NUL. Without
  // the length the string would end at the NUL and be just "..", which is a different case.
  const struct {
    std::string name;
    UpdatePackRequest request;
  } cases[] = {
      {"patch with ..", {.slug = "demo", .files = {{escape, "owned"}}}},
      {"patch absolute", {.slug = "demo", .files = {{(elsewhere_ / "sentinel").string(), "owned"}}}},
      {"delete with ..", {.slug = "demo", .delete_files = {escape}}},
      {"delete absolute", {.slug = "demo", .delete_files = {(elsewhere_ / "sentinel").string()}}},
      {"delete with NUL", {.slug = "demo", .delete_files = {std::string("..\0/x", 5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto updated = update_pack(home(), c.request, ClaimedTeamContext::unclaimed());
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code, Code::InvalidSkillFilePath);
    // Only the start of the message is compared, because the rest quotes the path and differs from
    // case to case.
    EXPECT_TRUE(updated.error().message.starts_with("unsafe pack path ")) << updated.error().message;
  }
  expect_outside_untouched();
  EXPECT_EQ(tree(pack("demo")), pack_before);
  // The sentinel's path is already absolute, so the extra slash makes it begin with two. Create
  // must refuse this form as well.
  const auto created = create("fresh", {{"/" + (elsewhere_ / "sentinel").string(), "owned"}});
  ASSERT_FALSE(created);
  expect_outside_untouched();
}

// Opening a pipe for reading normally waits until a writer appears, and none ever does here.
// Reading the pack's entries without first checking their type would hang both the get and the
// update.
TEST_F(PackConfinementTest, FifoInAPackIsPassedOverWithoutBlocking) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  ASSERT_EQ(::mkfifo((pack("demo") / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(get_pack(home(), "demo"));
  const auto updated =
      update_pack(home(), {.slug = "demo", .files = {{"a.md", "a"}}}, ClaimedTeamContext::unclaimed());
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_TRUE(fs::exists(pack("demo") / "a.md"));
  EXPECT_FALSE(fs::exists(pack("demo") / "pipe"));  // only folders and regular files are carried over
}

// SKILL.md exists by name in both packs, once as a pipe and once as a folder. Since the request
// brings no content of its own, the update depends on the existing SKILL.md and has to fail
// without changing the pack.
TEST_F(PackConfinementTest, HostileSkillMdFailsTheUpdateWithoutBlocking) {
  fs::create_directories(pack("fifo"));
  ASSERT_EQ(::mkfifo((pack("fifo") / "SKILL.md").c_str(), 0600), 0);
  fs::create_directories(pack("dir") / "SKILL.md");
  for (const char* slug : {"fifo", "dir"}) {
    const auto before = tree(pack(slug));
    const auto updated =
        update_pack(home(), {.slug = slug, .files = {{"a.md", "a"}}}, ClaimedTeamContext::unclaimed());
    ASSERT_FALSE(updated) << slug;
    EXPECT_EQ(updated.error().code, Code::SkillWriteFailed) << slug;
    EXPECT_EQ(tree(pack(slug)), before);
  }
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// The request itself is tiny. What breaks the limit is a file that was already in the pack, so
// checking only the patched files would let this update through.
TEST_F(PackConfinementTest, HugeFileInAPackFailsTheTreeCheck) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  {
    test_files::write_file(pack("demo") / "huge.bin", "");
    ASSERT_EQ(::truncate((pack("demo") / "huge.bin").c_str(), 6 * 1024 * 1024), 0);  // sparse
  }
  const auto updated =
      update_pack(home(), {.slug = "demo", .files = {{"a.md", "a"}}}, ClaimedTeamContext::unclaimed());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code, Code::SkillPackTooLarge);
  EXPECT_EQ(updated.error().message, "file huge.bin exceeds size limit");
  EXPECT_FALSE(fs::exists(pack("demo") / "a.md"));
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// `sub` is a folder with a file in it, and the patch wants a regular file of that name. The update
// must fail and not swap the folder out, which would lose `sub/inner.md`.
TEST_F(PackConfinementTest, PatchOntoAFolderFailsCleanly) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"sub/inner.md", "i"}});
  const auto before = tree(pack("demo"));
  const auto updated =
      update_pack(home(), {.slug = "demo", .files = {{"sub", "x"}}}, ClaimedTeamContext::unclaimed());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code, Code::SkillWriteFailed);
  EXPECT_EQ(tree(pack("demo")), before);
  EXPECT_TRUE(dot_entries(skills()).empty());
}

}  // namespace
}  // namespace keshd::workspace::managed_skill_writer
