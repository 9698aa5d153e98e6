/*
 * Exercises the view, chunked read and update operations of a team skill draft against packs on
 * disk under the fixture's home. A test usually installs a pack with an install record, alters its
 * files or record, then compares states, warnings, error codes and exact messages. The digest ties
 * the operations together: the view reports it, and an update must present it before the pack is
 * changed. Several tests compare whole JSON strings, so field order and the leaving out of unset
 * fields are pinned too.
 */
#include "workspace/team_skill_draft/drafts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "draft_fixture.hpp"
#include "quorval/records/json.hpp"
#include "workspace/team_skill_draft/chunk.hpp"
#include "workspace/team_skill_draft/view_budget.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

namespace fs = std::filesystem;
using Code = managed_skill_writer::ManagedSkillErrorCode;
using managed_skill_writer::UpdatePackRequest;
using test_packs::dot_entries;
using test_packs::kTeam;
using test_packs::skill_md;
using test_packs::tree;

// Sits in the inner namespace, so it hides outer overloads from plain name lookup; to_json of a
// view or a read result is found through the namespace of its argument.
std::string to_json(const DraftPackFile& file) {
  return quorval::records::to_json(file);
}

// The wrappers supply the home, the team and a row built from the slug. A test that needs a row
// marked as not installed, or a row whose slug differs from the request, has to call the operation
// directly.
class TeamDraftTest : public test_packs::DraftTest {
 protected:
  // The default latest equals the version install records when none is given, so a changed pack
  // reads as dirty and not as stale unless a test passes a higher latest.
  SkillResult<TeamSkillDraftView> get(const std::string& slug, std::int64_t latest = 3) {
    return get_team_skill_draft(home(), kTeam, row(slug, latest));
  }
  SkillResult<DraftFileRead> read(const std::string& slug, const std::string& path, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> limit = std::nullopt) {
    return read_team_skill_draft_file(home(), kTeam, row(slug), path, offset, limit);
  }
  // The row takes its slug from the request, so the two cannot disagree here.
  SkillResult<TeamSkillDraftUpdateResult> update(UpdatePackRequest request) {
    return update_team_skill_draft(home(), kTeam, row(request.slug), request);
  }

  // The assertion returns from this helper only, which keeps error() from being read on a result
  // that holds a value; the calling test carries on. Codes are compared through as_str so that a
  // failure shows their text.
  static void expect_error(const auto& result, Code code, const std::string& message) {
    ASSERT_FALSE(result) << "expected " << message;
    EXPECT_EQ(managed_skill_writer::as_str(result.error().code), managed_skill_writer::as_str(code));
    EXPECT_EQ(result.error().message, message);
  }
};

// A slug without a pack is an answer and not an error. The row's latest version 0 is reported as
// 1, while the base stays 0.
TEST_F(TeamDraftTest, MissingDraftReadsAsAnEmptyView) {
  const auto view = get("absent", 0);
  ASSERT_TRUE(view);
  EXPECT_EQ(
      to_json(*view),
      R"({"slug":"absent","baseVersion":0,"latestVersion":1,"state":"missing","digest":"","content":"",)"
      R"("files":[],"source":"member","fileCount":0,"ignoredCount":0,"totalBytes":0})");
  // Looking at a draft must not create the skills directory.
  EXPECT_FALSE(fs::exists(skills()));
}

TEST_F(TeamDraftTest, NotInstalledIsNotFoundEverywhere) {
  install("demo", {{"SKILL.md", skill_md("demo")}});
  // The pack is on disk with a valid record, so the refusal can only come from the installed flag.
  // The update below carries no digest and no front matter, which shows that the flag is checked
  // before either.
  const auto not_installed = row("demo", 3, /*installed=*/false);
  const std::string message = "team skill demo is not installed for this agent";
  expect_error(get_team_skill_draft(home(), kTeam, not_installed), Code::SkillNotFound, message);
  expect_error(read_team_skill_draft_file(home(), kTeam, not_installed, "SKILL.md", 0, std::nullopt),
               Code::SkillNotFound, message);
  expect_error(update_team_skill_draft(home(), kTeam, not_installed, {.slug = "demo", .content = "x"}),
               Code::SkillNotFound, message);
}

TEST_F(TeamDraftTest, CleanDraftIsInlinedWithoutTruncation) {
  install("demo", {{"SKILL.md", skill_md("demo")}, {"docs/a.md", "aaa"}, {".DS_Store", "junk"}});
  const auto view = get("demo");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, DraftState::Clean);
  EXPECT_EQ(view->base_version, 3);
  EXPECT_EQ(view->content, skill_md("demo"));
  // SKILL.md travels in content and is not listed, yet file_count and total_bytes include it: two
  // files, and 3 bytes plus the size of SKILL.md. The ignored .DS_Store appears only in
  // ignored_count and the warning.
  ASSERT_EQ(view->files.size(), 1u);
  EXPECT_EQ(to_json(view->files[0]), R"({"path":"docs/a.md","size":3})");
  EXPECT_EQ(view->file_count, 2u);
  EXPECT_EQ(view->ignored_count, 1u);
  EXPECT_EQ(view->total_bytes, 3 + skill_md("demo").size());
  EXPECT_EQ(view->warnings,
            std::vector<std::string>{"1 files excluded from the publish pack by ignore rules"});
  // The key is left out of the JSON when nothing was cut.
  EXPECT_EQ(to_json(*view).find("truncated"), std::string::npos);
  // The view's digest is the one pack_digest computes over the directory, which is also what an
  // update is checked against.
  EXPECT_EQ(view->digest, managed_skill_writer::pack_digest(pack("demo")).value());
}

TEST_F(TeamDraftTest, StatesFollowTheRecordAndTheLatestVersion) {
  // Every case is viewed with latest 5. A changed pack with base 3 is stale, with base 5 just
  // dirty, and with base 0 also dirty, since a zero base never counts as behind. An unchanged pack
  // stays clean even at base 3. The foreign pack with version abc reports base 0 where a pack of
  // this team would fail.
  const struct {
    std::string version;
    std::optional<std::string> team;
    std::string registry;
    bool change;
    DraftState state;
    std::int64_t base;
  } cases[] = {
      {"3", kTeam, "team", true, DraftState::StaleDirty, 3},
      {"5", kTeam, "team", true, DraftState::Dirty, 5},
      {"0", kTeam, "team", true, DraftState::Dirty, 0},
      {"3", kTeam, "team", false, DraftState::Clean, 3},
      {"3", "other-team", "team", true, DraftState::Foreign, 3},
      {"abc", "other-team", "team", true, DraftState::Foreign, 0},
      {"3", std::nullopt, "https://registry", false, DraftState::Foreign, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a pack of its own, s0 to s6, so a change made for one cannot affect the next.
    const std::string slug = "s" + std::to_string(n++);
    install(slug, {{"SKILL.md", skill_md(slug)}, {"a.md", "a"}}, c.version, c.team, c.registry);
    // Writing after the install makes the file differ from the manifest in the record, which is
    // what turns the state dirty.
    if (c.change) test_files::write_file(pack(slug) / "a.md", "changed");
    const auto view = get(slug, 5);
    ASSERT_TRUE(view) << slug << ": " << view.error().message;
    EXPECT_EQ(view->state, c.state) << slug;
    EXPECT_EQ(view->base_version, c.base) << slug;
    EXPECT_EQ(view->latest_version, 5);
    // A foreign view carries neither a listing nor a digest, although a.md is in the pack.
    if (c.state == DraftState::Foreign) {
      EXPECT_TRUE(view->files.empty());
      EXPECT_TRUE(view->digest.empty());
    }
  }
}

// An unreadable version is an error once the record shows the pack to be this team's. A pack
// without a record is answered as missing first, so the version plays no part.
TEST_F(TeamDraftTest, InvalidVersionFailsOnlyPastTheState) {
  install("demo", {{"SKILL.md", skill_md("demo")}}, "abc");
  expect_error(get("demo"), Code::SkillWriteFailed, "installed pack has invalid origin version");
  write_pack("bare", {{"SKILL.md", skill_md("bare")}});  // no install record
  const auto view = get("bare");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, DraftState::Missing);
}

TEST_F(TeamDraftTest, LargeSkillMdIsNotInlined) {
  const std::string head = skill_md("demo");
  for (const std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    // Padding by size minus the head gives a file of exactly the wanted size that still starts
    // with valid front matter.
    install("demo", {{"SKILL.md", head + std::string(size - head.size(), 'x')}, {".DS_Store", "j"}});
    const auto view = get("demo");
    ASSERT_TRUE(view) << size;
    EXPECT_TRUE(view->content.empty()) << size;
    EXPECT_TRUE(view->is_truncated()) << size;
    // Warnings that were there before the fitting keep their place, and the budget warning is
    // added after them.
    const std::vector<std::string> expected = {"1 files excluded from the publish pack by ignore rules",
                                               skill_md_budget_warning(size)};
    EXPECT_EQ(view->warnings, expected) << size;
    EXPECT_LE(to_json(*view).size(), kResponseBudget);
    // The next round installs the same slug, so it starts from an empty place.
    fs::remove_all(pack("demo"));
  }
}

// A SKILL.md over the per-file limit is handled apart from one that is only too big to inline: the
// view is not marked truncated, and two warnings appear. The first says how to read the file, the
// second is the refusal any oversized file gets. One byte over the limit is 5242881.
TEST_F(TeamDraftTest, OversizedSkillMdWarnsThatPublishWillFail) {
  const std::string head = skill_md("demo");
  install("demo",
          {{"SKILL.md", head + std::string(managed_skill_writer::kMaxFileBytes + 1 - head.size(), 'x')}});
  const auto view = get("demo");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->is_truncated());
  const std::vector<std::string> expected = {
      "SKILL.md exceeds size limit (5242881 bytes > 5242880); publish will be rejected. Use read_draft_file "
      "with "
      "path SKILL.md",
      "this draft cannot be published: file SKILL.md exceeds size limit"};
  EXPECT_EQ(view->warnings, expected);
}

TEST_F(TeamDraftTest, ListingMarksTooLargeFilesAndTheFileCount) {
  // The limit is inclusive: 5,242,880 bytes is listed as an ordinary file, and one byte more is
  // marked too_large, with a hint and a publish warning.
  install("demo", {{"SKILL.md", skill_md("demo")},
                   {"fits.bin", std::string(managed_skill_writer::kMaxFileBytes, 'x')},
                   {"over.bin", std::string(managed_skill_writer::kMaxFileBytes + 1, 'x')}});
  auto view = get("demo");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->files.size(), 2u);
  EXPECT_EQ(to_json(view->files[0]), R"({"path":"fits.bin","size":5242880})");
  // The literal needs its own delimiter because the hint ends in a parenthesis followed by a
  // quote, which would close a plain raw string.
  EXPECT_EQ(to_json(view->files[1]),
            R"x({"path":"over.bin","omitted":"too_large","size":5242881,)x"
            R"x("hint":"use read_draft_file with path over.bin (publish will reject this file)"})x");
  EXPECT_EQ(view->warnings,
            std::vector<std::string>{"this draft cannot be published: file over.bin exceeds size limit"});

  std::map<std::string, std::string> files = {{"SKILL.md", skill_md("many")}};
  // With SKILL.md these 499 make 500 files, exactly the limit, so no warning is due. The extra
  // file written below makes 501.
  for (int i = 0; i < 499; ++i)
    files["f/" + std::to_string(i)] = "x";
  install("many", files);
  view = get("many");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->warnings.empty());
  test_files::write_file(pack("many") / "f" / "extra", "x");
  view = get("many");
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->warnings.empty());
  EXPECT_EQ(view->warnings[0], "pack has 501 files (limit 500); publish will be rejected");
  EXPECT_EQ(view->file_count, 501u);
}

TEST_F(TeamDraftTest, ManyFilesAreCutToTheBudgetWithOneNotice) {
  std::map<std::string, std::string> files = {{"SKILL.md", skill_md("demo")}};
  // Each path is at least 130 bytes long, so 499 of them take more than 64,000 bytes before any
  // JSON around them. The count of 500 is still within the file limit, which leaves the response
  // budget as the only reason to cut.
  for (int i = 0; i < 499; ++i)
    files[std::string(120, 'd') + "/file-" + std::to_string(i) + ".md"] = "x";
  install("demo", files);
  const auto view = get("demo");
  ASSERT_TRUE(view);
  EXPECT_LE(to_json(*view).size(), kResponseBudget);
  // The count describes the pack and not the listing, so it stays at 500 after entries are
  // dropped.
  EXPECT_EQ(view->file_count, 500u);
  EXPECT_TRUE(view->is_truncated());
  // SKILL.md's text goes first, though alone it was not enough.
  EXPECT_TRUE(view->content.empty());
  EXPECT_EQ(view->warnings.front(), skill_md_budget_warning(skill_md("demo").size()));
  const std::size_t removed = 499 - view->files.size();
  ASSERT_GT(removed, 0u);
  int notices = 0;
  // Dropping many entries must leave a single notice with the final total, not one for each entry.
  // The space after the number keeps 12 from matching a notice that says 123.
  for (const std::string& warning : view->warnings) {
    if (warning.find("file listing entries omitted") != std::string::npos) {
      ++notices;
      EXPECT_TRUE(warning.starts_with(std::to_string(removed) + " ")) << warning;
    }
  }
  EXPECT_EQ(notices, 1);
}

TEST_F(TeamDraftTest, FileReadsInChunks) {
  // The two bytes of é sit at offsets 20,000 and 20,001, the first b at 20,002, and the whole file
  // is 50,002 bytes.
  const std::string text = std::string(20'000, 'a') + "\xc3\xa9" + std::string(30'000, 'b');
  install("demo", {{"SKILL.md", skill_md("demo")}, {"docs/long.md", text}});

  auto chunk = read("demo", "docs/long.md", 0, 0);  // limit 0: the default
  ASSERT_TRUE(chunk) << chunk.error().message;
  EXPECT_EQ(chunk->content.size(), 16'384u);
  EXPECT_EQ(chunk->next_offset, 16'384u);
  EXPECT_FALSE(chunk->complete);
  EXPECT_EQ(chunk->size, text.size());
  // The digest covers the whole file and not the chunk, so a reader can tell between chunks
  // whether the file has changed.
  EXPECT_EQ(chunk->digest, sha256_hex(text));

  chunk = read("demo", "docs/long.md", 0, 100'000);  // capped
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->content.size(), 32'768u);

  chunk = read("demo", "docs/long.md", 20'001, 10);  // inside é: starts at the next character
  ASSERT_TRUE(chunk);
  // The result repeats the offset that was asked for, although the text starts at 20,002. Offset
  // plus content size would give 20,011, one byte short, so a reader must continue from
  // next_offset.
  EXPECT_EQ(chunk->offset, 20'001u);
  EXPECT_EQ(chunk->content, std::string(10, 'b'));
  EXPECT_EQ(chunk->next_offset, 20'012u);

  // 49,000 plus 16,384 passes the end at 50,002, so the chunk is the last one and has no next
  // offset.
  chunk = read("demo", "docs/long.md", 49'000, 16'384);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->complete);
  EXPECT_EQ(to_json(*chunk).find("nextOffset"), std::string::npos);

  // An offset past the end is not an error: it gives an empty, complete chunk that still carries
  // the file's size and digest.
  chunk = read("demo", "docs/long.md", 90'000);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->content.empty());
  EXPECT_TRUE(chunk->complete);
  EXPECT_EQ(to_json(*chunk),
            R"({"path":"docs/long.md","size":50002,"offset":90000,"complete":true,"digest":")" +
                sha256_hex(text) + "\"}");
}

TEST_F(TeamDraftTest, BinaryFilesAreNotInlined) {
  install("demo", {{"SKILL.md", skill_md("demo")}, {"img.bin", "\x89PNG\xff\xfe"}});
  // The offset 3 has no effect on a binary file: the result reports offset 0 and complete, with no
  // content.
  const auto read_back = read("demo", "img.bin", 3);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(to_json(*read_back),
            R"({"path":"img.bin","size":6,"offset":0,"complete":true,"digest":")" +
                sha256_hex("\x89PNG\xff\xfe") +
                R"(","encoding":"binary","omitted":"binary","warnings":["binary files are not )"
                R"(inlined; inspect them on disk"]})");
}

TEST_F(TeamDraftTest, FileReadPathsAndRefusals) {
  install("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}});
  install("other", {{"SKILL.md", skill_md("other")}}, "3", "other-team");
  write_pack("bare", {{"SKILL.md", skill_md("bare")}});
  // Blanks around the path are trimmed, and the result carries the trimmed form.
  auto skill = read("demo", " SKILL.md ");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->path, "SKILL.md");
  EXPECT_EQ(skill->content, skill_md("demo"));

  expect_error(read("demo", ".dunmire/origin.json"), Code::InvalidSkillFilePath,
               "origin metadata is not readable via read_draft_file");
  // A leading ./ does not get around the refusal, and the metadata directory itself is covered as
  // well as the files in it.
  expect_error(read("demo", "./.dunmire"), Code::InvalidSkillFilePath,
               "origin metadata is not readable via read_draft_file");
  // The other pack does exist, so this refusal is about the path and not about a file that was not
  // found.
  expect_error(read("demo", "../other/SKILL.md"), Code::InvalidSkillFilePath,
               "unsafe pack path \"../other/SKILL.md\"");
  expect_error(read("demo", "nope.md"), Code::SkillNotFound, "file nope.md not found in draft");
  // a.md is a regular file, so nothing can lie beneath it; that too is reported as not found.
  expect_error(read("demo", "a.md/inner"), Code::SkillNotFound, "file a.md/inner not found in draft");
  // A read has one message for a pack that is not this team's, where an update tells another
  // registry from another team.
  expect_error(read("other", "SKILL.md"), Code::InvalidSkillFilePath,
               "skill other is not this team's working copy");
  expect_error(read("bare", "SKILL.md"), Code::SkillNotFound, "team skill bare has no install record");
  expect_error(read("absent", "SKILL.md"), Code::SkillNotFound, "team skill absent working copy is missing");
}

TEST_F(TeamDraftTest, UpdateChangesTheDraftAgainstItsDigest) {
  install("demo", {{"SKILL.md", skill_md("demo")}, {"a.md", "a"}, {"b.md", "b"}});
  // The view is taken with latest 5 and the update runs with 3; the digest depends on the files
  // alone, so it still matches.
  const auto before = get("demo", 5);
  ASSERT_TRUE(before);
  // One request replaces SKILL.md, adds a file sent as base64 and deletes another.
  const auto updated = update({.slug = "demo",
                               .content = skill_md("demo", "New\n"),
                               .files = {{"c.md", "Yw==", "base64"}},
                               .expected_digest = before->digest,
                               .delete_files = {"b.md"}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->state, DraftState::Dirty);  // the latest version of this row is 3, the base 3
  EXPECT_EQ(to_json(*updated), R"({"state":"dirty","baseVersion":3,"runtimeActivation":"next_start",)"
                               R"("publishRequired":true,"digest":")" +
                                   updated->digest + "\"}");
  EXPECT_EQ(test_files::read_file(pack("demo") / "c.md"), "c");
  EXPECT_FALSE(fs::exists(pack("demo") / "b.md"));
  // The install record must survive the update, or the draft would lose its base version and its
  // baseline.
  EXPECT_TRUE(fs::exists(pack("demo") / ".dunmire" / "origin.json"));
  // The returned digest matches a new view, so a further update can use it without reading the
  // draft again.
  EXPECT_EQ(get("demo")->digest, updated->digest);
  EXPECT_TRUE(dot_entries(skills()).empty());

  // The digest read before the change is stale now.
  expect_error(update({.slug = "demo", .content = skill_md("demo"), .expected_digest = before->digest}),
               Code::SkillChanged, "skill digest does not match expectedDigest");
}

TEST_F(TeamDraftTest, UpdateRefusals) {
  install("demo", {{"SKILL.md", skill_md("demo")}});
  install("foreign", {{"SKILL.md", skill_md("foreign")}}, "3", kTeam, "https://registry");
  install("other", {{"SKILL.md", skill_md("other")}}, "3", "other-team");
  install("badver", {{"SKILL.md", skill_md("badver")}}, "x");
  write_pack("bare", {{"SKILL.md", skill_md("bare")}});
  install("renamed", {{"SKILL.md", skill_md("renamed")}});
  {
    // install records the matching slug, so the record is rewritten to make the two differ.
    auto origin = quorval::skillpack::origin::read_origin(pack("renamed"));
    origin->slug = "was-else";
    ASSERT_TRUE(quorval::skillpack::origin::write_origin(pack("renamed"), *origin));
  }
  install("nobase", {{"SKILL.md", skill_md("nobase")}});
  {
    auto origin = quorval::skillpack::origin::read_origin(pack("nobase"));
    // Without its manifest the record has nothing to compare the pack with.
    origin->files.reset();
    ASSERT_TRUE(quorval::skillpack::origin::write_origin(pack("nobase"), *origin));
  }
  // This is the real digest of demo, so the last cases pass the digest check and reach the refusal
  // they are meant for.
  const std::string digest = managed_skill_writer::pack_digest(pack("demo")).value();
  // The ownership, baseline and version cases send no digest and a content without front matter,
  // so their answers also show that these checks come before the digest and the content are looked
  // at. An empty digest counts as none.
  const struct {
    std::string name;
    UpdatePackRequest request;
    Code code;
    std::string message;
  } cases[] = {
      {"absent",
       {.slug = "absent", .content = "x"},
       Code::SkillNotFound,
       "team skill absent working copy is missing"},
      {"no record",
       {.slug = "bare", .content = "x"},
       Code::SkillNotFound,
       "team skill bare has no install record"},
      {"registry",
       {.slug = "foreign", .content = "x"},
       Code::InvalidSkillFilePath,
       "skill foreign belongs to another registry"},
      {"team",
       {.slug = "other", .content = "x"},
       Code::InvalidSkillFilePath,
       "skill other belongs to another team"},
      {"origin slug",
       {.slug = "renamed", .content = "x"},
       Code::InvalidSkillFilePath,
       "origin slug does not match requested slug"},
      {"no baseline",
       {.slug = "nobase", .content = "x"},
       Code::SkillNotFound,
       "team skill nobase has no install baseline"},
      {"version",
       {.slug = "badver", .content = "x"},
       Code::SkillWriteFailed,
       "installed pack has invalid origin version"},
      {"no digest",
       {.slug = "demo", .content = skill_md("demo")},
       Code::SkillChanged,
       "expectedDigest is required — call get_draft first"},
      {"empty digest",
       {.slug = "demo", .content = skill_md("demo"), .expected_digest = ""},
       Code::SkillChanged,
       "expectedDigest is required — call get_draft first"},
      {"nothing to do",
       {.slug = "demo", .expected_digest = digest},
       Code::InvalidSkillFilePath,
       "update_draft requires at least one of content, files, or deleteFiles"},
      {"bad front matter",
       {.slug = "demo", .content = "no fence", .expected_digest = digest},
       Code::InvalidSkillFrontmatter,
       "SKILL.md must begin with a closed YAML frontmatter block"},
      {"too large",
       {.slug = "demo", .files = {{"big", std::string(5'242'881, 'x')}}, .expected_digest = digest},
       Code::SkillPackTooLarge,
       "file big exceeds size limit"},
  };
  const auto before = tree(skills());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(update(c.request), c.code, c.message);
  }
  // The snapshot spans all packs and is compared after all the cases, so a refusal that wrote or
  // removed anything on the way would show.
  EXPECT_EQ(tree(skills()), before);

  // Called directly, since the wrapper would build a matching row. The other pack belongs to
  // another team, yet the slug mismatch is what gets reported.
  expect_error(update_team_skill_draft(home(), kTeam, row("demo"), {.slug = "other", .content = "x"}),
               Code::InvalidSkillSlug, "slug in body must match URL slug");
}

}  // namespace
}  // namespace keshd::workspace::team_skill_draft
