/*
 * Runs create, update and get on real pack folders in a temporary home and checks both the answer
 * and what is left on disk. Successful calls are followed from the request to the files, their
 * modes and the digest that a later get reports. Refused calls are compared by code and exact
 * message, mostly with a listing of the tree before and after to show that nothing changed. Many
 * tests also look for entries beginning with a dot in the skills folder, since staging folders
 * must be gone whether a call succeeds or fails.
 */
#include "workspace/managed_skill_writer/packs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "workspace/managed_skill_writer/json.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
using Code = ManagedSkillErrorCode;
using test_packs::dot_entries;
using test_packs::skill_md;
using test_packs::tree;

class ManagedPackTest : public test_packs::PackTest {
 protected:
  SkillResult<ManageSkillResponse> create(const std::string& slug, std::vector<PackFileInput> files = {},
                                          const ClaimedTeamContext& team = ClaimedTeamContext::unclaimed()) {
    return create_pack(home(), CreatePackRequest{slug, skill_md(slug), std::move(files)}, team);
  }

  SkillResult<ManageSkillResponse> update(UpdatePackRequest request,
                                          const ClaimedTeamContext& team = ClaimedTeamContext::unclaimed()) {
    return update_pack(home(), request, team);
  }

  // A failed ASSERT leaves only this helper, so the calling test goes on with its next case. The
  // codes are compared as text to make a mismatch readable, and the `auto` parameter accepts the
  // result of any of the three operations.
  static void expect_error(const auto& result, Code code, const std::string& message) {
    ASSERT_FALSE(result) << "expected " << message;
    EXPECT_EQ(as_str(result.error().code), as_str(code));
    EXPECT_EQ(result.error().message, message);
  }
};

TEST_F(ManagedPackTest, CreateWritesThePackAndAnswersItsDigest) {
  // "aGk=" is base64 for "hi", so the tool file must hold the decoded bytes, while the guide,
  // which names no encoding, is written as it stands.
  const auto created = create("demo", {{"docs/guide.md", "guide"}, {"bin/tool", "aGk=", "base64"}});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(test_files::read_file(pack("demo") / "SKILL.md"), skill_md("demo"));
  EXPECT_EQ(test_files::read_file(pack("demo") / "docs" / "guide.md"), "guide");
  EXPECT_EQ(test_files::read_file(pack("demo") / "bin" / "tool"), "hi");
  EXPECT_TRUE(dot_entries(skills()).empty());

  EXPECT_EQ(to_json(*created), "{\"slug\":\"demo\",\"path\":\"" + pack("demo").string() +
                                   "\",\"source\":\"global-agent\",\"created\":true,\"runtimeActivation\":"
                                   "\"next_start\",\"digest\":\"" +
                                   created->digest + "\"}");
  // Get works from the folder on disk, so equal digests show that create answered the digest of
  // the pack as it finally stands. Only the `created` flag differs between the two answers.
  const auto got = get_pack(home(), "demo");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->digest, created->digest);
  EXPECT_FALSE(got->created);
}

// The body here is two spaces and a newline, so whitespace alone counts as empty. That is worth a
// warning but does not stop the pack from being made.
TEST_F(ManagedPackTest, CreateWithAnEmptyBodyWarnsButCreates) {
  const auto created = create_pack(home(), {"demo", "---\nname: demo\ndescription: d\n---\n  \n", {}},
                                   ClaimedTeamContext::unclaimed());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->warnings, std::vector<std::string>{"SKILL.md body is empty"});
  EXPECT_NE(to_json(*created).find(",\"warnings\":[\"SKILL.md body is empty\"]}"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(pack("demo")));
}

TEST_F(ManagedPackTest, CreateChecksTheRequestBeforeTouchingDisk) {
  // "./a.md" is reduced to "a.md" before names are compared, which makes it a duplicate. The
  // SKILL.md body alone fills kMaxFileBytes, so its front matter pushes it over the limit, while
  // the plain file goes over by a single byte.
  const struct {
    std::string name;
    CreatePackRequest request;
    Code code;
    std::string message;
  } cases[] = {
      {"slug", {"Bad", skill_md("Bad"), {}}, Code::InvalidSkillSlug, "invalid slug \"Bad\""},
      {"frontmatter",
       {"demo", "no fence", {}},
       Code::InvalidSkillFrontmatter,
       "SKILL.md must begin with a closed YAML frontmatter block"},
      {"skill md size",
       {"demo", skill_md("demo", std::string(kMaxFileBytes, 'x')), {}},
       Code::SkillPackTooLarge,
       "SKILL.md exceeds size limit"},
      {"duplicate",
       {"demo", skill_md("demo"), {{"a.md", "1"}, {"./a.md", "2"}}},
       Code::InvalidSkillFilePath,
       "duplicate pack file path a.md"},
      {"file size",
       {"demo", skill_md("demo"), {{"big", std::string(kMaxFileBytes + 1, 'x')}}},
       Code::SkillPackTooLarge,
       "file big exceeds size limit"},
      {"unsafe",
       {"demo", skill_md("demo"), {{"../escape", "x"}}},
       Code::InvalidSkillFilePath,
       "unsafe pack path \"../escape\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(create_pack(home(), c.request, ClaimedTeamContext::unclaimed()), c.code, c.message);
    // Not even the parent folder may appear, so each of these checks has to come before the first
    // folder is made.
    EXPECT_FALSE(fs::exists(home() / ".agents")) << c.name;
  }
}

// Each file is exactly kMaxFileBytes long and passes the limit for single files; only the sum of
// the five and SKILL.md is too much.
TEST_F(ManagedPackTest, CreateTotalSizeLimit) {
  std::vector<PackFileInput> files;
  for (int i = 0; i < 5; ++i)
    files.push_back({"f" + std::to_string(i), std::string(kMaxFileBytes, 'x'), std::nullopt});
  expect_error(create("demo", files), Code::SkillPackTooLarge, "skill pack exceeds total size limit");
}

// SKILL.md counts as a file of the pack: 499 extra files make 500 and fit, and one more makes 501
// and is refused.
TEST_F(ManagedPackTest, CreateFileCountLimit) {
  std::vector<PackFileInput> files;
  for (int i = 0; i < 499; ++i)
    files.push_back({"f/" + std::to_string(i), "x", std::nullopt});
  ASSERT_TRUE(create("fits", files));
  EXPECT_EQ(std::distance(fs::directory_iterator(pack("fits") / "f"), fs::directory_iterator()), 499);

  files.push_back({"f/499", "x", std::nullopt});
  expect_error(create("over", files), Code::SkillPackTooLarge, "skill pack exceeds file count limit");
  EXPECT_FALSE(fs::exists(pack("over")));
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// Each slug already stands on disk, as a file or a folder, and the case decides which refusal
// wins. A built-in or team-managed slug is reported as such and not as merely existing, and when
// ownership is unknown that is reported first. An empty folder is enough to block a create.
TEST_F(ManagedPackTest, CreateOntoAnExistingEntryIsRefused) {
  test_files::write_file(pack("plain-file"), "a file");
  fs::create_directories(pack("empty-dir"));
  fs::create_directories(pack("deploy-app"));
  fs::create_directories(pack("team-one"));
  const auto team = ClaimedTeamContext::claimed({"team-one"});
  const struct {
    std::string slug;
    ClaimedTeamContext team;
    Code code;
    std::string message;
  } cases[] = {
      {"plain-file", ClaimedTeamContext::unclaimed(), Code::SkillAlreadyExists,
       "skill plain-file already exists and was not overwritten"},
      {"empty-dir", team, Code::SkillAlreadyExists, "skill empty-dir already exists and was not overwritten"},
      {"deploy-app", team, Code::BuiltinSkillReadOnly, "built-in skill deploy-app cannot be overwritten"},
      {"team-one", team, Code::TeamSkillReadOnly, "team-managed skill team-one cannot be overwritten"},
      {"empty-dir", ClaimedTeamContext::ownership_unknown(), Code::SkillOwnershipUnavailable,
       "team skill ownership could not be verified; create refused for existing skill"},
  };
  const auto before = tree(skills());
  for (const auto& c : cases)
    expect_error(create(c.slug, {}, c.team), c.code, c.message);
  EXPECT_EQ(tree(skills()), before);
}

// Unknown ownership matters only for a slug that already has an entry. A new slug has nothing a
// team could own, so the create goes ahead.
TEST_F(ManagedPackTest, OwnershipUnknownStillCreatesNewSlugs) {
  EXPECT_TRUE(create("fresh", {}, ClaimedTeamContext::ownership_unknown()));
}

// Each writer puts its own number in the body, so the surviving SKILL.md shows whose pack was
// installed. It must be that of the one call that reported success, which rules out a loser
// overwriting the winner or two calls both claiming the slug.
TEST_F(ManagedPackTest, ConcurrentCreatesOfOneSlugHaveOneWinner) {
  constexpr int kWriters = 8;
  // The slots start out as errors and the vector never grows while threads run. Each thread writes
  // only its own slot, so no lock is needed, and the results are read only after all the joins.
  std::vector<SkillResult<ManageSkillResponse>> results(kWriters, std::unexpected(ManagedSkillError{}));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run; a
    // reference could make two writers use the same slot.
    writers.emplace_back([&, i] {
      results[i] = create_pack(home(), {"race", skill_md("race", "writer " + std::to_string(i) + "\n"), {}},
                               ClaimedTeamContext::unclaimed());
    });
  }
  for (auto& writer : writers)
    writer.join();
  int winners = 0;
  std::string winner_body;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      ++winners;
      winner_body = "writer " + std::to_string(i) + "\n";
    } else {
      // Losing the race has to look like any other create onto an existing slug, not like a failed
      // write.
      EXPECT_EQ(results[i].error().code, Code::SkillAlreadyExists);
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(test_files::read_file(pack("race") / "SKILL.md"), skill_md("race", winner_body));
  EXPECT_TRUE(dot_entries(skills()).empty());
}

TEST_F(ManagedPackTest, UpdateReplacesAddsAndDeletes) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"old/a.md", "a"}, {"keep.md", "k"}, {"gone.md", "g"}});
  test_files::set_mode(pack("demo") / "keep.md", 0755);
  const auto before = get_pack(home(), "demo");
  ASSERT_TRUE(before);
  // `old` is a folder and goes with its contents. `both.md` is patched and deleted in the same
  // request and ends up absent, so the delete wins. Deleting `never-there.md` is neither an error
  // nor a warning.
  const auto updated = update({.slug = "demo",
                               .content = skill_md("demo", "New body\n"),
                               .files = {{"new/b.md", "b"}, {"keep.md", "k2"}, {"both.md", "x"}},
                               .expected_digest = before->digest,
                               .delete_files = {"old", "gone.md", "both.md", "never-there.md"}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_FALSE(updated->created);
  EXPECT_TRUE(updated->warnings.empty());
  // The listing prints modes in decimal: 420 is 0644 and 493 is 0755. The exact comparison also
  // proves that nothing else is left, neither the emptied `old` folder nor `both.md`.
  EXPECT_EQ(tree(pack("demo")), (std::map<std::string, std::string>{
                                    {"SKILL.md", "file 420 " + skill_md("demo", "New body\n")},
                                    {"keep.md", "file 493 k2"},  // patched files keep their mode
                                    {"new", "dir"},
                                    {"new/b.md", "file 420 b"},
                                }));
  EXPECT_EQ(get_pack(home(), "demo")->digest, updated->digest);
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// Pack files are written as a plain write would make them: a new file
// takes 0666 less the umask, a replaced one keeps its bits.
TEST_F(ManagedPackTest, NewFilesTakeTheUmasksModeAndReplacedOnesKeepTheirs) {
  // The umask belongs to the whole process, so it must be put back even when an ASSERT leaves the
  // test early; the destructor does that. With 027 a new file gets 0666 less those bits, which is
  // 0640, whereas 0751 on the replaced file could not come from a plain create and must have been
  // carried over.
  struct Umask {
    mode_t before = ::umask(027);
    ~Umask() { ::umask(before); }
  } umask;
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"keep.md", "k"}});
  test_files::set_mode(pack("demo") / "keep.md", 0751);
  ASSERT_TRUE(update({.slug = "demo", .files = {{"keep.md", "k2"}, {"new.md", "n"}}}));
  ASSERT_TRUE(
      create_pack(home(), {"fresh", skill_md("fresh"), {{"a.md", "a"}}}, ClaimedTeamContext::unclaimed()));
  EXPECT_EQ(test_files::mode_of(pack("demo") / "keep.md"), 0751u);
  EXPECT_EQ(test_files::mode_of(pack("demo") / "new.md"), 0640u);
  EXPECT_EQ(test_files::mode_of(pack("fresh") / "SKILL.md"), 0640u);
  EXPECT_EQ(test_files::mode_of(pack("fresh") / "a.md"), 0640u);
}

// A folder to be made where a file stands fails as mkdir would.
TEST_F(ManagedPackTest, PatchBelowAFileFailsAndKeepsThePack) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}});
  const auto before = tree(pack("demo"));
  // The message is the system's own text for EEXIST.
  expect_error(update({.slug = "demo", .files = {{"a.md/b.md", "b"}}}), Code::SkillWriteFailed,
               "File exists");
  EXPECT_EQ(tree(pack("demo")), before);
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// Each case breaks one rule and leaves the rest of the request usable where it can. One snapshot
// of the whole skills folder is compared after all cases, so it also covers packs other than the
// one addressed and any staging folder left behind.
TEST_F(ManagedPackTest, UpdateRefusals) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}});
  write_pack("bare", {{"SKILL.md", "no front matter"}});
  write_pack("app-auth", {{"SKILL.md", skill_md("app-auth")}});
  write_pack("team-one", {{"SKILL.md", skill_md("team-one")}});
  const auto claimed = ClaimedTeamContext::claimed({"team-one"});
  // In the first case the digest is wrong as well, yet the answer is about the empty request, so
  // that check comes before the digest is compared. The "bare" case shows that a SKILL.md already
  // on disk is held to the same front matter rules when the request does not replace it.
  const struct {
    std::string name;
    UpdatePackRequest request;
    ClaimedTeamContext team;
    Code code;
    std::string message;
  } cases[] = {
      {"nothing to do",
       {.slug = "demo", .expected_digest = "sha256:x"},
       ClaimedTeamContext::unclaimed(),
       Code::InvalidSkillFilePath,
       "update requires at least one of content, files, or deleteFiles"},
      {"stale digest",
       {.slug = "demo", .expected_digest = "sha256:stale", .delete_files = {"a.md"}},
       ClaimedTeamContext::unclaimed(),
       Code::SkillChanged,
       "skill digest does not match expectedDigest"},
      {"delete SKILL.md",
       {.slug = "demo", .delete_files = {"SKILL.md"}},
       ClaimedTeamContext::unclaimed(),
       Code::InvalidSkillFilePath,
       "pack files must not overwrite SKILL.md; pass it as content"},
      {"kept SKILL.md is not strict",
       {.slug = "bare", .files = {{"b.md", "b"}}},
       ClaimedTeamContext::unclaimed(),
       Code::InvalidSkillFrontmatter,
       "SKILL.md must begin with a closed YAML frontmatter block"},
      {"missing",
       {.slug = "absent", .delete_files = {"a"}},
       ClaimedTeamContext::unclaimed(),
       Code::SkillNotFound,
       "skill absent not found"},
      {"built-in",
       {.slug = "app-auth", .delete_files = {"a"}},
       ClaimedTeamContext::unclaimed(),
       Code::BuiltinSkillReadOnly,
       "built-in skills are read-only"},
      {"team managed",
       {.slug = "team-one", .delete_files = {"a"}},
       claimed,
       Code::TeamSkillReadOnly,
       "team-managed skills are read-only here"},
      {"ownership unknown",
       {.slug = "demo", .delete_files = {"a"}},
       ClaimedTeamContext::ownership_unknown(),
       Code::SkillOwnershipUnavailable,
       "team skill ownership could not be verified; update refused"},
      {"too large",
       {.slug = "demo", .files = {{"big", std::string(kMaxFileBytes + 1, 'x')}}},
       ClaimedTeamContext::unclaimed(),
       Code::SkillPackTooLarge,
       "file big exceeds size limit"},
  };
  const auto before = tree(skills());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(update(c.request, c.team), c.code, c.message);
  }
  EXPECT_EQ(tree(skills()), before);
}

TEST_F(ManagedPackTest, UpdateDigestChecks) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}});
  // An empty expected digest is no check.
  ASSERT_TRUE(update({.slug = "demo", .files = {{"b.md", "b"}}, .expected_digest = ""}));
  // The digest has to be read after the first update, since adding `b.md` changed the pack. At
  // this point it is current, and only the touch that follows can make it stale.
  const auto current = get_pack(home(), "demo");
  ASSERT_TRUE(current);
  // Touching a file changes its time, so the digest a client holds goes stale.
  const timespec later[2] = {{1'900'000'000, 0}, {1'900'000'000, 0}};
  // Both the access and the modification time are set to a fixed later moment and the contents
  // stay the same. A digest over names and contents alone would still match, and the update below
  // would wrongly go through.
  ASSERT_EQ(::utimensat(AT_FDCWD, (pack("demo") / "a.md").c_str(), later, 0), 0);
  expect_error(update({.slug = "demo", .files = {{"c.md", "c"}}, .expected_digest = current->digest}),
               Code::SkillChanged, "skill digest does not match expectedDigest");
  EXPECT_FALSE(fs::exists(pack("demo") / "c.md"));
}

// New content replaces the SKILL.md on disk, so the broken old text is not held against the
// update. Without content the same pack is refused, as UpdateRefusals shows, which makes this the
// way to repair it.
TEST_F(ManagedPackTest, UpdateWithOnlyDeletesIsAllowedAndContentRescuesABadSkillMd) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}});
  ASSERT_TRUE(update({.slug = "demo", .delete_files = {"a.md"}}));
  EXPECT_FALSE(fs::exists(pack("demo") / "a.md"));

  write_pack("bare", {{"SKILL.md", "no front matter"}});
  ASSERT_TRUE(update({.slug = "bare", .content = skill_md("bare")}));
  EXPECT_EQ(test_files::read_file(pack("bare") / "SKILL.md"), skill_md("bare"));
}

// The 499 patched files join SKILL.md and `a.md`, 501 in all, so the request is over the limit
// only when counted together with what the pack already holds. By then the files have been staged,
// and the staging folder has to be removed again.
TEST_F(ManagedPackTest, FailedUpdateLeavesTheLivePackAndNoStagingBehind) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}});
  const auto before = tree(pack("demo"));
  // The tree check runs on the staged copy, after the patch.
  std::vector<PackFileInput> files;
  for (int i = 0; i < 499; ++i)
    files.push_back({"many/" + std::to_string(i), "x", std::nullopt});
  expect_error(update({.slug = "demo", .files = files}), Code::SkillPackTooLarge,
               "skill pack exceeds file count limit");
  EXPECT_EQ(tree(pack("demo")), before);
  EXPECT_TRUE(dot_entries(skills()).empty());
}

// The link leads to a valid pack in the same skills folder and is refused all the same: what
// matters is that the pack entry is a link, not where it goes.
TEST_F(ManagedPackTest, GetRefusals) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  fs::create_directory_symlink(pack("demo"), pack("linked"));
  expect_error(get_pack(home(), "linked"), Code::InvalidSkillFilePath,
               "symlinks are not allowed in skill packs: " + pack("linked").string());
  expect_error(get_pack(home(), "absent"), Code::SkillNotFound, "skill absent not found");
  expect_error(get_pack(home(), "a--b"), Code::InvalidSkillSlug, "invalid slug \"a--b\"");
  // A get for a missing slug must not create its folder as a side effect.
  EXPECT_FALSE(fs::exists(pack("absent")));
}

// The three states differ in what they let through: a claimed list blocks just the slugs on it, an
// unclaimed context lets the same slug pass, and unknown ownership refuses even a slug that no
// team is known to own.
TEST(ClaimedTeamContext, CheckUpdate) {
  const auto claimed = ClaimedTeamContext::claimed({"team-one"});
  EXPECT_TRUE(claimed.check_update("mine"));
  EXPECT_EQ(claimed.check_update("team-one").error().code, ManagedSkillErrorCode::TeamSkillReadOnly);
  EXPECT_TRUE(ClaimedTeamContext::unclaimed().check_update("team-one"));
  EXPECT_EQ(ClaimedTeamContext::ownership_unknown().check_update("mine").error().code,
            ManagedSkillErrorCode::SkillOwnershipUnavailable);
}

}  // namespace
}  // namespace keshd::workspace::managed_skill_writer
