/*
 * Checks the rules a skill pack has to meet: the slug, relative file paths, encoded file contents,
 * the front matter of SKILL.md, the limits on the folder tree, and the digest of a pack. The text
 * rules run as tables of plain strings, while the tree rules work on real folders built through
 * the PackTest fixture, whose pack() and skills() give the paths. A refusal comes back as an error
 * value with a code and a message. Most messages are compared in full, so rewording one in the
 * validator breaks a row here.
 */
#include "workspace/managed_skill_writer/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "workspace/managed_skill_writer/error.hpp"
#include "workspace/managed_skill_writer/inherent_skill.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
using test_packs::PackTest;
using test_packs::skill_md;

TEST(ManagedSkillErrorCode, CodeTextsInDeclaredOrder) {
  // The index in this list is cast straight to the enum, so it must follow the enumerators'
  // numeric order starting at 0. Inserting a code in the middle of the enum shifts the ones after
  // it and fails here from that index on.
  const std::vector<std::string_view> texts = {"invalid_skill_slug",
                                               "invalid_skill_frontmatter",
                                               "invalid_skill_file_path",
                                               "skill_already_exists",
                                               "team_skill_read_only",
                                               "builtin_skill_read_only",
                                               "skill_changed",
                                               "skill_not_found",
                                               "skill_pack_too_large",
                                               "skill_write_failed",
                                               "skill_ownership_unavailable",
                                               "skill_refresh_failed"};
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(as_str(static_cast<ManagedSkillErrorCode>(i)), texts[i]) << i;
}

TEST(InherentSkill, ExactlyTheFiveBuiltInSlugs) {
  for (const char* slug : {"create-role", "deploy-app", "app-auth", "app-actions", "open-computer-use"})
    EXPECT_TRUE(is_inherent_skill(slug)) << slug;
  // Near misses show that the match is exact: case counts, a trailing space counts, and "app" is
  // not accepted as a prefix of "app-auth".
  for (const char* slug : {"Create-Role", "deploy-app ", "app", "", "playwright"})
    EXPECT_FALSE(is_inherent_skill(slug)) << slug;
}

TEST(ValidSlug, Table) {
  const struct {
    std::string slug;
    bool valid;
  } cases[] = {
      {"a", true},         {"web-search2", true}, {"abc-def-g", true}, {"A", false},      {"1a", false},
      {"-a", false},       {"a-", false},         {"a--b", false},     {"", false},       {"a_b", false},
      {"a.b", false},      {"a/b", false},        {"..", false},       {"ünïcode", true}, {"日本語", true},
      {"a\u200bb", false}, {"ab\xff", false},     {"x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_slug(c.slug), c.valid) << c.slug;
}

TEST(NormalizePackRelPath, Table) {
  // Normalising drops "." and empty segments and trims the ends: "./docs//guide.md" becomes
  // "docs/guide.md". A ".." segment is refused, not resolved, so "a/../b" fails even though it
  // would stay inside the pack. Messages quote the input before trimming and with escapes, as "
  // ../x\t" shows. The NUL row passes a length of 6 because a plain literal would end at the NUL.
  // SKILL.md is reserved only at the root and only in that exact case, so "docs/SKILL.md" and
  // "skill.md" pass.
  const struct {
    std::string input;
    std::string result;  // the normalised path, or the error message
    bool ok;
  } cases[] = {
      {"./docs//guide.md", "docs/guide.md", true},
      {"docs/./a/", "docs/a", true},
      {"  spaced.md \n", "spaced.md", true},
      {"docs/SKILL.md", "docs/SKILL.md", true},
      {"skill.md", "skill.md", true},
      {"/etc/x", "unsafe pack path \"/etc/x\"", false},
      {"a/../b", "unsafe pack path \"a/../b\"", false},
      {"..", "unsafe pack path \"..\"", false},
      {" ../x\t", "unsafe pack path \" ../x\\t\"", false},
      {std::string("..\0x/y", 6), "unsafe pack path \"..\\u{0}x/y\"", false},
      {"a\\b", "pack file paths must use forward slashes", false},
      {"   ", "pack file path must not be empty", false},
      {"./", "pack file path must not be empty", false},
      {"./SKILL.md", "pack files must not overwrite SKILL.md; pass it as content", false},
      {"SKILL.md", "pack files must not overwrite SKILL.md; pass it as content", false},
  };
  for (const auto& c : cases) {
    const auto result = normalize_pack_rel_path(c.input);
    if (c.ok) {
      // ASSERT leaves the test before the dereference below could touch an error result. The
      // streamed text is evaluated only on failure, so error() is not called on a success.
      ASSERT_TRUE(result) << c.input << ": " << result.error().message;
      EXPECT_EQ(*result, c.result);
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error().code, ManagedSkillErrorCode::InvalidSkillFilePath);
      EXPECT_EQ(result.error().message, c.result) << c.input;
    }
  }
}

TEST(DecodePackFile, Table) {
  // A missing encoding means plain text, and utf8 content keeps its surrounding blanks, whereas
  // base64 is trimmed at both ends first. A newline inside base64 is still an error: in
  // "aGVs\nbG8=" it is byte 10 at offset 4. "aGVsbG9=" fails because '9' stands for 61, binary
  // 111101, and the last two bits before a single '=' must be zero; '8' is 60, 111100, and decodes
  // to "hello". Encoding names are matched exactly, so "BASE64" and "utf-8" are refused.
  const struct {
    std::optional<std::string> encoding;
    std::string content;
    std::string result;  // bytes, or the error message
    bool ok;
  } cases[] = {
      {std::nullopt, "plain text", "plain text", true},
      {"utf8", "  kept as is \n", "  kept as is \n", true},
      {"base64", "aGVsbG8=", "hello", true},
      {"base64", "\naGVsbG8=\n", "hello", true},
      {"base64", "", "", true},
      {"base64", "aGVs\nbG8=", "invalid base64 file content: Invalid symbol 10, offset 4.", false},
      {"base64", "aGVsbG8", "invalid base64 file content: Invalid input length", false},
      {"base64", "aGVsbG9=", "invalid base64 file content: Invalid last symbol 57, offset 6.", false},
      {"base64", "aG=sbG8=", "invalid base64 file content: Invalid padding", false},
      {"BASE64", "aGVsbG8=", "unsupported file encoding \"BASE64\"; use utf8 or base64", false},
      {"utf-8", "x", "unsupported file encoding \"utf-8\"; use utf8 or base64", false},
  };
  for (const auto& c : cases) {
    const auto result = decode_pack_file(PackFileInput{"f", c.content, c.encoding});
    if (c.ok) {
      ASSERT_TRUE(result) << c.content << ": " << result.error().message;
      EXPECT_EQ(*result, c.result);
    } else {
      ASSERT_FALSE(result) << c.content;
      EXPECT_EQ(result.error().code, ManagedSkillErrorCode::InvalidSkillFilePath);
      EXPECT_EQ(result.error().message, c.result);
    }
  }
}

TEST(StrictFrontmatter, Table) {
  // The rows share the slug "demo", so a name has to equal it once trimmed. CRLF line ends are
  // accepted, and the closing "---" is required. A name given as a list gets the same message as a
  // missing or blank one, and a quoted blank description counts as empty.
  const struct {
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {"---\nname: demo\ndescription: d\n---\nbody", ""},
      {"---\r\nname:  demo  \r\ndescription: d\r\n---\r\n", ""},
      {"no front matter", "SKILL.md must begin with a closed YAML frontmatter block"},
      {"---\nname: demo\ndescription: d\n", "SKILL.md must begin with a closed YAML frontmatter block"},
      {"---\ndescription: d\n---\n", "frontmatter must include a non-empty name"},
      {"---\nname:   \ndescription: d\n---\n", "frontmatter must include a non-empty name"},
      {"---\nname:\n  - demo\ndescription: d\n---\n", "frontmatter must include a non-empty name"},
      {"---\nname: other\ndescription: d\n---\n", "frontmatter name \"other\" must match slug \"demo\""},
      {"---\nname: demo\n---\n", "frontmatter must include a non-empty description"},
      {"---\nname: demo\ndescription: \" \"\n---\n", "frontmatter must include a non-empty description"},
  };
  for (const auto& c : cases) {
    const auto result = validate_strict_frontmatter(c.text, "demo");
    // An empty expected message marks a valid row, so no separate flag is needed.
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().code, ManagedSkillErrorCode::InvalidSkillFrontmatter);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

class PackTreeTest : public PackTest {};

TEST_F(PackTreeTest, RejectSymlinkOnlyForALinkItself) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  // The link points at a real pack that passes by itself, so the refusal can only come from the
  // link. A path that does not exist is accepted too, which lets the check run on a target that
  // has yet to be created.
  fs::create_directory_symlink(pack("demo"), skills() / "linked");
  EXPECT_TRUE(reject_symlink(pack("demo")));
  EXPECT_TRUE(reject_symlink(skills() / "absent"));
  const auto refused = reject_symlink(skills() / "linked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ManagedSkillErrorCode::InvalidSkillFilePath);
  EXPECT_EQ(refused.error().message,
            "symlinks are not allowed in skill packs: " + (skills() / "linked").string());
}

TEST_F(PackTreeTest, FileCountLimitCountsIndexedFilesOnly) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {".quorvalignore", "ignored/\n"}});
  // 498 files plus SKILL.md and .quorvalignore make exactly 500, the highest count that passes.
  // The 20 files under ignored/ would bring it to 520 if they counted.
  for (int i = 0; i < 498; ++i)
    test_files::write_file(pack("demo") / "f" / std::to_string(i), "x");
  for (int i = 0; i < 20; ++i)
    test_files::write_file(pack("demo") / "ignored" / std::to_string(i), "x");
  EXPECT_TRUE(validate_pack_tree_limits(pack("demo")));  // 500 with SKILL.md and .quorvalignore

  // The 501st indexed file is the first to go over the limit.
  test_files::write_file(pack("demo") / "f" / "one-more", "x");
  const auto refused = validate_pack_tree_limits(pack("demo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ManagedSkillErrorCode::SkillPackTooLarge);
  EXPECT_EQ(refused.error().message, "skill pack exceeds file count limit");
}

TEST_F(PackTreeTest, SizeLimitsAreInclusive) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}});
  // The size is read from disk so that the total worked out below stays exact if the text from
  // skill_md() changes.
  const std::uint64_t skill_size = fs::file_size(pack("demo") / "SKILL.md");
  test_files::write_file(pack("demo") / "big", std::string(kMaxFileBytes, 'x'));
  EXPECT_TRUE(validate_pack_tree_limits(pack("demo")));

  // One byte over the file limit is refused, and the message gives the path relative to the pack,
  // "big".
  test_files::write_file(pack("demo") / "big", std::string(kMaxFileBytes + 1, 'x'));
  auto refused = validate_pack_tree_limits(pack("demo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "file big exceeds size limit");

  // Four full files and the rest up to exactly the total.
  test_files::write_file(pack("demo") / "big", std::string(kMaxFileBytes, 'x'));
  // With "big" these make four files of the full size. "rest" then fills what is left: 4 *
  // kMaxFileBytes + skill_size + rest equals kMaxPackBytes, which still passes.
  for (int i = 0; i < 3; ++i)
    test_files::write_file(pack("demo") / ("big" + std::to_string(i)), std::string(kMaxFileBytes, 'x'));
  test_files::write_file(pack("demo") / "rest",
                         std::string(kMaxPackBytes - 4 * kMaxFileBytes - skill_size, 'x'));
  EXPECT_TRUE(validate_pack_tree_limits(pack("demo")));
  // One byte more exceeds the total. The total-size message expected below shows that "rest"
  // itself stays within the limit for a single file.
  test_files::write_file(pack("demo") / "rest",
                         std::string(kMaxPackBytes - 4 * kMaxFileBytes - skill_size + 1, 'x'));
  refused = validate_pack_tree_limits(pack("demo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ManagedSkillErrorCode::SkillPackTooLarge);
  EXPECT_EQ(refused.error().message, "skill pack exceeds total size limit");
}

TEST_F(PackTreeTest, ALinkAnywhereFailsTheTreeEvenPointingInside) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"docs/a.md", "a"}});
  // The target is relative to the link's own folder, so the link resolves to docs/a.md inside the
  // same pack. It is refused all the same, and the message names the link, not its target.
  fs::create_symlink("a.md", pack("demo") / "docs" / "b.md");
  const auto refused = validate_pack_tree_limits(pack("demo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ManagedSkillErrorCode::InvalidSkillFilePath);
  EXPECT_EQ(refused.error().message,
            "symlinks are not allowed in skill packs: " + (pack("demo") / "docs" / "b.md").string());
}

TEST_F(PackTreeTest, PackRootMustBeADirectory) {
  // A plain file takes the place of the pack folder. This is reported as a failed write, not as a
  // bad path.
  test_files::write_file(pack("demo"), "not a folder");
  const auto refused = validate_pack_tree_limits(pack("demo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ManagedSkillErrorCode::SkillWriteFailed);
  EXPECT_EQ(refused.error().message, "pack root is not a directory");
}

TEST_F(PackTreeTest, VerifyFinalSkillMdRefusesHostileFiles) {
  fs::create_directories(pack("fifo"));
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a check that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((pack("fifo") / "SKILL.md").c_str(), 0600), 0);
  fs::create_directories(pack("dir") / "SKILL.md");
  // The target holds acceptable text for the slug "link", so the link is the only ground for
  // refusal. In the latin1 pack the name matches and a description is present, but 0xe9 followed
  // by a newline is not valid UTF-8.
  write_pack("link", {{"real.md", skill_md("link")}});
  fs::create_symlink("real.md", pack("link") / "SKILL.md");
  write_pack("latin1", {{"SKILL.md", "---\nname: latin1\ndescription: caf\xe9\n---\n"}});
  for (const char* slug : {"fifo", "dir", "link", "latin1"}) {
    const auto refused = verify_final_skill_md(pack(slug), slug);
    ASSERT_FALSE(refused) << slug;
    EXPECT_EQ(refused.error().code, ManagedSkillErrorCode::SkillWriteFailed) << slug;
  }
  // The control case: the same helper text in a regular file passes, so the refusals above come
  // from the kind of file or its bytes.
  write_pack("good", {{"SKILL.md", skill_md("good")}});
  EXPECT_TRUE(verify_final_skill_md(pack("good"), "good"));
}

TEST_F(PackTreeTest, DigestChangesWithContentAndTime) {
  write_pack("demo", {{"SKILL.md", skill_md("demo")}, {"a.txt", "a"}});
  const auto first = pack_digest(pack("demo"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("sha256:"));
  // The prefix "sha256:" has 7 characters, and a SHA-256 value is 64 hex digits.
  EXPECT_EQ(first->size(), 7u + 64u);
  // Repeating the digest on an untouched pack must give the same value, otherwise the difference
  // checked at the end would prove nothing.
  EXPECT_EQ(pack_digest(pack("demo")), first);
  // The two entries are access time and modification time. The bytes of a.txt stay as they were,
  // so the digest has to take in file times as well as content.
  const timespec later[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (pack("demo") / "a.txt").c_str(), later, 0), 0);
  EXPECT_NE(pack_digest(pack("demo")), first);
}

}  // namespace
}  // namespace keshd::workspace::managed_skill_writer
