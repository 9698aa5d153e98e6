/*
 * Checks the record that a skill folder keeps about its installation: its exact JSON text, the
 * rules for reading it back, and its place on disk. Writing is strict and can fail, while reading
 * turns a missing or invalid record into "absent" without giving a reason. The tests cover the
 * text form first, then write_origin() and read_origin(), which must agree with
 * format_origin_json() and parse_origin_json().
 */
#include "quorval/skillpack/origin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::origin {
namespace {

namespace fs = std::filesystem;
using skillpack::testing::read_text;
using skillpack::testing::write_file;

// A record with both optional fields, team_id and files, filled in. The numbers and flags of its
// two file entries differ, so swapped fields would show up in the expected text.
SkillOrigin team_origin() {
  return SkillOrigin{
      .version = 3,
      .registry = "team",
      .slug = "code-review",
      .installed_version = "7",
      .installed_at = 1'700'000'000'000,
      .team_id = "team-1",
      .files = manifest::Manifest{{"SKILL.md", {"aa", 12, 34, false}}, {"bin/run", {"bb", 5, 6, true}}},
  };
}

// Fixes the key order and the indentation: the file manifest is the pretty form moved one level
// deeper. The line feed comes from the origin writer, as the manifest's own text has none.
TEST(OriginJson, WritesThePrettyRecordWithAFinalLineFeed) {
  EXPECT_EQ(format_origin_json(team_origin()),
            "{\n"
            "  \"version\": 3,\n"
            "  \"registry\": \"team\",\n"
            "  \"slug\": \"code-review\",\n"
            "  \"installedVersion\": \"7\",\n"
            "  \"installedAt\": 1700000000000,\n"
            "  \"teamId\": \"team-1\",\n"
            "  \"files\": {\n"
            "    \"SKILL.md\": {\n"
            "      \"sha256\": \"aa\",\n"
            "      \"size\": 12,\n"
            "      \"mtimeMs\": 34,\n"
            "      \"exec\": false\n"
            "    },\n"
            "    \"bin/run\": {\n"
            "      \"sha256\": \"bb\",\n"
            "      \"size\": 5,\n"
            "      \"mtimeMs\": 6,\n"
            "      \"exec\": true\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// Unset optional fields are left out, not written as null. Quotes are escaped, while non-ASCII
// text is written as plain UTF-8.
TEST(OriginJson, RecordWithoutOptionalKeysHasExactlyTheFiveRequiredOnes) {
  const SkillOrigin registry{.version = 1,
                             .registry = "https://registry.example/\"x\"",
                             .slug = "\xE4\xB8\xAD\xE6\x96\x87",
                             .installed_version = "1.2.0",
                             .installed_at = 5};
  EXPECT_EQ(format_origin_json(registry),
            "{\n"
            "  \"version\": 1,\n"
            "  \"registry\": \"https://registry.example/\\\"x\\\"\",\n"
            "  \"slug\": \"\xE4\xB8\xAD\xE6\x96\x87\",\n"
            "  \"installedVersion\": \"1.2.0\",\n"
            "  \"installedAt\": 5\n"
            "}\n");
  // A manifest that is present but empty is written as {}, which keeps it distinct from one that
  // is not set.
  SkillOrigin empty_files = registry;
  empty_files.files = manifest::Manifest{};
  EXPECT_THAT(format_origin_json(empty_files).value(),
              ::testing::HasSubstr("\"installedAt\": 5,\n  \"files\": {}\n}"));
}

TEST(OriginJson, TextThatIsNotUtf8CannotBeWritten) {
  SkillOrigin origin = team_origin();
  // 0xC3 opens a two-byte UTF-8 sequence, and here the second byte is missing.
  origin.slug = "bad\xC3";
  const auto written = format_origin_json(origin);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::illegal_byte_sequence);
}

// Covers a full record and one that leaves installed_version, installed_at and both optional
// fields unset.
TEST(OriginJson, ReadsWhatItWrites) {
  for (SkillOrigin origin : {team_origin(), SkillOrigin{.version = 1, .registry = "r", .slug = "s"}}) {
    EXPECT_EQ(parse_origin_json(format_origin_json(origin).value()), origin);
  }
}

// Keys may come in any order, unknown keys are skipped even when their values are nested, and null
// for an optional key means it is not set.
TEST(OriginJson, ReadingIsLenientAboutOrderNullsAndUnknownKeys) {
  const auto origin = parse_origin_json(
      R"({"files": null, "extra": [1, {"x": 2}], "installedAt": 9, "teamId": null, "slug": "s",
          "installedVersion": "1", "registry": "import", "version": 3})");
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->installed_at, 9u);
  EXPECT_EQ(origin->team_id, std::nullopt);
  EXPECT_EQ(origin->files, std::nullopt);

  // In a file entry only sha256 and size are required. Without mtimeMs and exec, the entry gets 0
  // and false.
  const auto defaults = parse_origin_json(
      R"({"version":3,"registry":"team","slug":"s","installedVersion":"1","installedAt":1,
          "files":{"a":{"size":3,"sha256":"h","other":true}}})");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->files->at("a"), (manifest::ManagedFile{"h", 3, 0, false}));
}

TEST(OriginJson, InvalidRecordsReadAsAbsent) {
  // Leaves out version and installedAt, so that each case below can add its own broken or missing
  // variant of them.
  const std::string required = R"("registry":"team","slug":"s","installedVersion":"1")";
  // Numbers must be plain integers in range: 3.0 and -1 are refused, and so is 4294967296, one
  // more than 32 bits hold. One bad file entry makes the whole record invalid. A null mtimeMs is
  // refused although leaving the key out is fine, and a repeated key is refused both at the top
  // and inside a file entry.
  const std::vector<std::string> invalid = {
      "",
      "[]",
      "{" + required + R"(,"installedAt":1})",                               // no version
      R"({"version":3,"slug":"s","installedVersion":"1","installedAt":1})",  // no registry
      "{" + required + R"(,"version":3,"installedAt":"1"})",                 // installedAt as text
      "{" + required + R"(,"version":4294967296,"installedAt":1})",          // version beyond 32 bits
      "{" + required + R"(,"version":-1,"installedAt":1})",
      "{" + required + R"(,"version":3.0,"installedAt":1})",
      "{" + required + R"(,"version":3,"installedAt":18446744073709551616})",
      "{" + required + R"(,"version":3,"installedAt":1,"version":3})",  // repeated key
      "{" + required + R"(,"version":3,"installedAt":1,"teamId":7})",
      "{" + required + R"(,"version":3,"installedAt":1,"files":[]})",
      "{" + required + R"(,"version":3,"installedAt":1,"files":{"a":{"size":1}}})",
      "{" + required + R"(,"version":3,"installedAt":1,"files":{"a":{"sha256":"h"}}})",
      "{" + required + R"(,"version":3,"installedAt":1,"files":{"a":{"sha256":"h","size":1,"exec":1}}})",
      "{" + required + R"(,"version":3,"installedAt":1,"files":{"a":{"sha256":"h","size":1,"size":2}}})",
      "{" + required +
          R"(,"version":3,"installedAt":1,"files":{"a":{"sha256":"h","size":1,"mtimeMs":null}}})",
      "{" + required + R"(,"version":3,"installedAt":1} trailing)",
      "{\"registry\":\"t\xFF\",\"slug\":\"s\",\"installedVersion\":\"1\",\"version\":3,\"installedAt\":1}",
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_origin_json(text), std::nullopt);
  }
  // The largest values that still fit, 2^32 - 1 and 2^64 - 1, are accepted. Each is one below a
  // value refused above.
  EXPECT_TRUE(
      parse_origin_json("{" + required + R"(,"version":4294967295,"installedAt":18446744073709551615})"));
}

TEST(OriginFile, WriteCreatesTheMetadataFolderAndReadFindsIt) {
  quorval::testing::TempHome home;
  const fs::path skill = home.home() / "skills/demo";
  EXPECT_EQ(origin_path(skill), skill / ".dunmire/origin.json");
  EXPECT_EQ(read_origin(skill), std::nullopt);

  // Neither the skill folder nor its metadata folder exists yet, so the write has to create both.
  ASSERT_TRUE(write_origin(skill, team_origin()).has_value());
  EXPECT_EQ(read_text(origin_path(skill)), format_origin_json(team_origin()).value());
  EXPECT_EQ(read_origin(skill), team_origin());

  // A damaged file reads the same as a missing one, so callers can't tell the two apart.
  write_file(origin_path(skill), "{ not json");
  EXPECT_EQ(read_origin(skill), std::nullopt);
}

TEST(OriginFile, WriteFailsWhenTheMetadataFolderCannotBeMade) {
  quorval::testing::TempHome home;
  const fs::path skill = home.home() / "skill";
  // A plain file takes the name of the metadata folder, so the folder can't be created. The test
  // asks for some error code without fixing which one.
  write_file(skill / ".dunmire", "a file where the folder should be");
  const auto written = write_origin(skill, team_origin());
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().code);
}

}  // namespace
}  // namespace quorval::skillpack::origin
