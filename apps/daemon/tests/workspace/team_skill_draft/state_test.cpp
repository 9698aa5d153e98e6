/*
 * Table tests for the helpers beneath the draft view: reading the base version, computing the
 * state, cutting text at UTF-8 boundaries, formatting a digest and fitting a view to a byte
 * budget. Origins, change results and views are built in memory, so no pack is needed on disk. The
 * results build on each other: the base version decides between dirty and stale, and the fitting
 * works on the serialized length of the whole view.
 */
#include "workspace/team_skill_draft/state.hpp"

#include <gtest/gtest.h>

#include "workspace/team_skill_draft/chunk.hpp"
#include "workspace/team_skill_draft/view_budget.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

namespace manifest = quorval::skillpack::manifest;

TEST(BaseVersion, Table) {
  // The whole text must be one optional sign followed by digits, within the range of a signed
  // 64-bit integer. One above the maximum is refused and does not wrap, and blanks are not
  // trimmed.
  const struct {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"3", 3},
      {"+7", 7},
      {"-2", -2},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"+-3", std::nullopt},
      {"++3", std::nullopt},
      {"+", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_base_version(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, "installed pack has invalid origin version");
      EXPECT_EQ(parsed.error().code, managed_skill_writer::ManagedSkillErrorCode::SkillWriteFailed);
    }
    SkillOrigin origin;
    origin.installed_version = c.text;
    // The lenient form gives 0 wherever the strict one fails, so its callers cannot tell an
    // unreadable version from a real 0.
    EXPECT_EQ(lenient_base_version(origin), c.value.value_or(0)) << c.text;
  }
  EXPECT_EQ(lenient_base_version(std::nullopt), 0);
}

TEST(DraftState, Table) {
  SkillOrigin team;
  team.registry = "team";
  team.team_id = "t1";
  team.installed_version = "3";
  team.files = manifest::Manifest{{"SKILL.md", {}}};
  // Changes a copy, so each case differs from the team record only in what its lambda sets.
  auto with = [&](auto change) {
    SkillOrigin o = team;
    change(o);
    return std::optional<SkillOrigin>(o);
  };
  const manifest::DirtyState clean = manifest::Clean{};
  const manifest::DirtyState dirty = manifest::Dirty{{"a"}, {}, {}};
  const manifest::DirtyState none = manifest::NoManifest{};
  // Ownership is decided first, so a clean pack of another registry or team is still foreign. A
  // missing or empty manifest comes next and gives missing even for a dirty change. Only then does
  // the version matter: 3 is behind 5 and stale, while x reads as 0, and a zero base is not stale.
  const struct {
    std::string name;
    std::optional<SkillOrigin> origin;
    manifest::DirtyState change;
    std::int64_t latest;
    DraftState state;
  } cases[] = {
      {"no record", std::nullopt, dirty, 5, DraftState::Missing},
      {"other registry", with([](SkillOrigin& o) { o.registry = "https://registry"; }), clean, 5,
       DraftState::Foreign},
      {"other team", with([](SkillOrigin& o) { o.team_id = "t2"; }), clean, 5, DraftState::Foreign},
      {"no team id is ours", with([](SkillOrigin& o) { o.team_id.reset(); }), clean, 5, DraftState::Clean},
      {"no manifest", with([](SkillOrigin& o) { o.files.reset(); }), dirty, 5, DraftState::Missing},
      {"empty manifest", team, none, 5, DraftState::Missing},
      {"clean", team, clean, 5, DraftState::Clean},
      {"behind latest", team, dirty, 5, DraftState::StaleDirty},
      {"at latest", with([](SkillOrigin& o) { o.installed_version = "5"; }), dirty, 5, DraftState::Dirty},
      {"base zero", with([](SkillOrigin& o) { o.installed_version = "0"; }), dirty, 5, DraftState::Dirty},
      {"latest raised to 1", with([](SkillOrigin& o) { o.installed_version = "1"; }), dirty, -4,
       DraftState::Dirty},
      {"unreadable base", with([](SkillOrigin& o) { o.installed_version = "x"; }), dirty, 5,
       DraftState::Dirty},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_state_for_team(c.origin, c.change, c.latest, "t1"), c.state) << c.name;
}

TEST(Utf8Chunk, Table) {
  // The literal is split after é because a hex escape takes in every hex digit that follows, and c
  // and d are hex digits. é fills bytes 2 and 3, € bytes 6 to 8.
  const std::string text =
      "ab\xc3\xa9"
      "cd\xe2\x82\xac";  // "abécd€": 2 + 2 + 2 + 3 bytes
  // With start 3 and maximum 2 the start moves to 4 and the end is 6. Taking an oversized
  // character whole means a reader that continues from the end always advances, even with a
  // maximum of 1.
  const struct {
    std::size_t start;
    std::size_t max;
    std::string chunk;
    std::size_t end;
    bool complete;
  } cases[] = {
      {0, 100, text, text.size(), true},
      {0, 3, "ab", 2, false},  // the end falls inside é: back to its start
      {0, 4, "ab\xc3\xa9", 4, false},
      {3, 2, "cd", 6, false},           // a start inside é moves to the next character
      {6, 1, "\xe2\x82\xac", 9, true},  // one character longer than the maximum is taken whole
      {7, 5, "", text.size(), true},    // inside the last character: nothing left
      {9, 5, "", text.size(), true},
      {50, 5, "", text.size(), true},
      {0, SIZE_MAX, text, text.size(), true},  // saturating end
  };
  for (const auto& c : cases) {
    const Chunk chunk = utf8_chunk(text, c.start, c.max);
    // substr throws when its position is past the end, so the case starting at 50 also requires
    // the chunk's start to be brought back to at most 9.
    EXPECT_EQ(text.substr(chunk.start, chunk.end - chunk.start), c.chunk) << c.start << "/" << c.max;
    EXPECT_EQ(chunk.end, c.end) << c.start << "/" << c.max;
    EXPECT_EQ(chunk.complete, c.complete) << c.start << "/" << c.max;
  }
}

TEST(Sha256Hex, IsPrefixedLowerHex) {
  // abc is a standard SHA-256 test message.
  EXPECT_EQ(sha256_hex("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FitDraftView, WithinTheBudgetIsUnchanged) {
  TeamSkillDraftView view = empty_draft_view("demo", DraftState::Clean, 1, 1);
  view.content = "small";
  EXPECT_EQ(fit_draft_view(view), view);
  EXPECT_EQ(to_json(view).find("truncated"), std::string::npos);
}

TEST(FitDraftView, DropsContentFirstThenEntriesFromTheEnd) {
  TeamSkillDraftView view = empty_draft_view("demo", DraftState::Dirty, 1, 2);
  view.content = std::string(600, 'c');
  view.warnings = {"first"};
  for (int i = 0; i < 40; ++i)
    view.files.push_back(DraftPackFile{.path = "file-" + std::to_string(i), .size = 1});
  view.file_count = 41;

  // The 40 entries alone take 1,109 bytes of JSON, so with the other fields the view is still over
  // 1,200 after the content has gone, and entries have to go as well.
  const std::size_t budget = 1200;
  const TeamSkillDraftView fitted = fit_draft_view(view, budget);
  EXPECT_LE(serialized_draft_len(fitted), budget);
  EXPECT_TRUE(fitted.is_truncated());
  EXPECT_TRUE(fitted.content.empty());
  EXPECT_EQ(fitted.file_count, 41u);
  const std::size_t removed = view.files.size() - fitted.files.size();
  ASSERT_GT(removed, 0u);
  // The kept entries are the first ones in their old order.
  for (std::size_t i = 0; i < fitted.files.size(); ++i)
    EXPECT_EQ(fitted.files[i].path, view.files[i].path);
  ASSERT_EQ(fitted.warnings.size(), 3u);
  EXPECT_EQ(fitted.warnings[0], "first");
  EXPECT_EQ(fitted.warnings[1], skill_md_budget_warning(600));
  EXPECT_EQ(fitted.warnings[2],
            std::to_string(removed) +
                " file listing entries omitted to stay under get_draft response budget; use "
                "read_draft_file with a specific path");
  // One entry more would have fitted only by leaving the notice out.
  TeamSkillDraftView one_more = fitted;
  // The index is that of the first dropped entry, which exists because at least one was removed.
  one_more.files.push_back(view.files[fitted.files.size()]);
  EXPECT_GT(serialized_draft_len(one_more), budget);
}

// The warning of 300 bytes is over the budget by itself. Existing warnings are not dropped to make
// room, so the fitting ends with an empty listing and returns a view that is still too long.
TEST(FitDraftView, OverBudgetWithNothingLeftToDrop) {
  TeamSkillDraftView view = empty_draft_view("demo", DraftState::Dirty, 1, 2);
  view.warnings = {std::string(300, 'w')};
  view.files.push_back(DraftPackFile{.path = "a", .size = 1});
  const TeamSkillDraftView fitted = fit_draft_view(view, 100);
  EXPECT_TRUE(fitted.files.empty());
  EXPECT_TRUE(fitted.is_truncated());
  EXPECT_GT(serialized_draft_len(fitted), 100u);
  EXPECT_EQ(fitted.warnings.back().substr(0, 2), "1 ");
}

}  // namespace
}  // namespace keshd::workspace::team_skill_draft
