// Team skill rows, skill downloads, sealed environment secrets and app git
// credentials as the cloud sends them, and the team skill row as the daemon
// writes it again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/records/team.hpp"
#include "quorval/records/json.hpp"

namespace keshd::backend::records {
namespace {

using quorval::records::from_json;
using quorval::records::from_json_value;
using quorval::records::to_json;

// Writing leaves nothing out: an absent optional or requirement list becomes null, and the other
// defaults are written as empty strings, 0 or false. Whoever reads the written row can thus count
// on all of its keys being there.
TEST(TeamSkillRow, OnlySlugTakesEveryDefaultAndWritesAllTenKeys) {
  auto row = from_json<TeamSkillRow>(R"({"slug":"deploy"})");
  ASSERT_TRUE(row) << row.error().to_string();
  // Fields not named in the braces keep the struct's own defaults, so this compares the reader's
  // defaults with those of the type.
  EXPECT_EQ(*row, TeamSkillRow{.slug = "deploy"});
  EXPECT_EQ(to_json(*row),
            R"({"slug":"deploy","summary":"","category":"","whenToUse":"","whenNotToUse":"","requires":null,)"
            R"("ownerActorId":null,"latestVersion":0,"installed":false,"installedVersion":null})");
}

// The input has the known keys in reverse plus an unknown `stars`, and the output must still match
// `written` byte for byte. Key order on writing thus comes from the record and not from what was
// read.
TEST(TeamSkillRow, FullRowReadsAndWritesBackInTableOrder) {
  const std::string written =
      R"({"slug":"deploy","summary":"Ship it","category":"ops","whenToUse":"releases","whenNotToUse":"drafts",)"
      R"("requires":["git",2,"node"],"ownerActorId":"a-1","latestVersion":3,"installed":true,"installedVersion":2})";
  // The cloud's key order is its own; unknown keys are skipped.
  auto row = from_json<TeamSkillRow>(
      R"({"installedVersion":2,"installed":true,"latestVersion":3,"ownerActorId":"a-1","stars":9,)"
      R"("requires":["git",2,"node"],"whenNotToUse":"drafts","whenToUse":"releases","category":"ops",)"
      R"("summary":"Ship it","slug":"deploy"})");
  ASSERT_TRUE(row) << row.error().to_string();
  // The list is kept as a JSON value and not as strings, which is why the number 2 between two
  // strings survives.
  EXPECT_EQ(row->requirements, JsonValue::parse(R"(["git",2,"node"])"));
  EXPECT_EQ(to_json(*row), written);

  // The manage menu reads the written rows back from a parsed answer.
  auto again = from_json_value<TeamSkillRow>(JsonValue::parse(written));
  // This reading starts from an already parsed value instead of text, and both routes must give
  // the same row.
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *row);
}

// For these three keys null and absence mean the same, so the row equals one read from the slug
// alone. The other fields do not share this rule: a null `summary` or `installed` is refused.
TEST(TeamSkillRow, NullOptionalsReadAsNone) {
  auto row =
      from_json<TeamSkillRow>(R"({"slug":"s","requires":null,"ownerActorId":null,"installedVersion":null})");
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(*row, TeamSkillRow{.slug = "s"});
}

// Elements fill the fields in the order in which the row is written, so the second one is the
// summary. Moving a field in the record would change what the array form means.
TEST(TeamSkillRow, PositionalFormTakesTrailingDefaults) {
  auto row = from_json<TeamSkillRow>(R"(["s","sum"])");
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(*row, (TeamSkillRow{.slug = "s", .summary = "sum"}));
}

// The reader's message, or "read fine".
template <class T>
std::string refusal(std::string_view text) {
  // Returning a fixed text on success lets a wrongly accepted input show up as an ordinary
  // mismatch in the table, with no need to touch an error that does not exist.
  auto result = from_json<T>(text);
  return result ? std::string("read fine") : result.error().to_string();
}

// The texts are read while the table is being built, so the loop only compares strings and one
// mismatch does not hide the rest. The columns follow the reader: `3.0` fills columns 29 to 31 and
// is refused at 31, for even a fraction of zero does not pass as an integer. In the case of two
// downloads the first object ends at column 11, and the error points at column 13, where the
// second begins.
TEST(TeamRecords, Refusals) {
  struct Case {
    std::string name;
    std::string actual;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"skill without slug", refusal<TeamSkillRow>(R"({"summary":"x"})"),
       "missing field `slug` at line 1 column 15"},
      {"fraction for latestVersion", refusal<TeamSkillRow>(R"({"slug":"s","latestVersion":3.0})"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 31"},
      {"null installed", refusal<TeamSkillRow>(R"({"slug":"s","installed":null})"),
       "invalid type: null, expected a boolean at line 1 column 28"},
      {"null summary", refusal<TeamSkillRow>(R"({"slug":"s","summary":null})"),
       "invalid type: null, expected a string at line 1 column 26"},
      {"slug twice", refusal<TeamSkillRow>(R"({"slug":"a","slug":"b"})"),
       "duplicate field `slug` at line 1 column 18"},
      {"skill row not an object", refusal<TeamSkillRow>("true"),
       "invalid type: boolean `true`, expected struct TeamSkillRow at line 1 column 4"},
      {"download without url", refusal<TeamSkillDownload>(R"({"size":1})"),
       "missing field `url` at line 1 column 10"},
      {"negative size", refusal<TeamSkillDownload>(R"({"url":"u","size":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"null contentHash", refusal<TeamSkillDownload>(R"({"url":"u","contentHash":null})"),
       "invalid type: null, expected a string at line 1 column 29"},
      {"a second value after the download", refusal<TeamSkillDownload>(R"({"url":"u"} {"url":"v"})"),
       "trailing characters at line 1 column 13"},
      {"download not an object", refusal<TeamSkillDownload>("1"),
       "invalid type: integer `1`, expected struct TeamSkillDownload at line 1 column 1"},
      {"secret without envelope", refusal<TeamEnvSecretRow>(R"({"keyId":"k"})"),
       "missing field `envelope` at line 1 column 13"},
      {"secret without keyId", refusal<TeamEnvSecretRow>(R"({"envelope":{}})"),
       "missing field `keyId` at line 1 column 15"},
      {"secret not an object", refusal<TeamEnvSecretRow>("null"),
       "invalid type: null, expected struct TeamEnvSecretRow at line 1 column 4"},
      {"credential without remoteUrl", refusal<AppGitCredential>(R"({"token":"t"})"),
       "missing field `remoteUrl` at line 1 column 13"},
      {"null privateKeyPem", refusal<AppGitCredential>(R"({"remoteUrl":"r","privateKeyPem":null})"),
       "invalid type: null, expected a string at line 1 column 37"},
      {"credential not an object", refusal<AppGitCredential>(R"("r")"),
       "invalid type: string \"r\", expected struct AppGitCredential at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.message);
  }
}

// Hash and size may be missing and then read as an empty string and 0, so neither value tells a
// caller whether the cloud sent the key. The space after the closing brace is accepted, unlike a
// second value, which is refused as trailing characters.
TEST(TeamSkillDownload, OnlyUrlIsUnchecked) {
  auto download = from_json<TeamSkillDownload>(R"({"url":"https://cdn.example/s.zip"} )");
  ASSERT_TRUE(download) << download.error().to_string();
  EXPECT_EQ(*download, (TeamSkillDownload{"https://cdn.example/s.zip", "", 0}));

  // The size here is 2^64 - 1, the largest unsigned 64-bit number. It would not fit a signed
  // field, and passing it through a double would round it.
  auto full = from_json<TeamSkillDownload>(R"({"url":"u","contentHash":"ab","size":18446744073709551615})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, (TeamSkillDownload{"u", "ab", 18446744073709551615u}));
}

// The envelope is carried as raw JSON without a look at its shape, so key order and unknown
// members inside it are kept. An unknown key beside it, such as `rotatedAt`, is skipped.
TEST(TeamEnvSecretRow, KeepsTheEnvelopeAsReceived) {
  auto rows = from_json<std::vector<TeamEnvSecretRow>>(
      R"([{"keyId":"db_url","envelope":{"v":1,"alg":"x","ct":"AAAA"},"rotatedAt":"later"},)"
      R"({"keyId":"empty","envelope":null}])");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key_id, "db_url");
  EXPECT_EQ(to_json((*rows)[0].envelope), R"({"v":1,"alg":"x","ct":"AAAA"})");
  EXPECT_EQ((*rows)[1].key_id, "empty");
  // A null envelope is a value that was sent, so the row is accepted; only leaving out the key is
  // an error.
  EXPECT_TRUE((*rows)[1].envelope.is_null());

  // The number 1 passes as an envelope, so the failure comes from the second row alone, and it
  // costs the caller the first row too.
  auto bad = from_json<std::vector<TeamEnvSecretRow>>(R"([{"keyId":"a","envelope":1},{"keyId":"b"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `envelope`");
}

// Only `remoteUrl` is needed, and the two readings fill different halves of the record. Comparing
// whole records shows that whatever was not sent stays at its default, including `auth_kind` in
// the second one.
TEST(AppGitCredential, Readings) {
  auto https = from_json<AppGitCredential>(
      R"({"remoteUrl":"https://git.example/app.git","authKind":"https_token","username":null,"token":"tok"})");
  ASSERT_TRUE(https) << https.error().to_string();
  // The null username reads as if the key were absent, which is why the expected record does not
  // name it.
  EXPECT_EQ(*https,
            (AppGitCredential{
                .remote_url = "https://git.example/app.git", .auth_kind = "https_token", .token = "tok"}));
  // The key is a plain string, so its absence shows as empty text and has to be tested that way.
  EXPECT_EQ(https->private_key_pem, "");

  auto ssh = from_json<AppGitCredential>(
      R"({"remoteUrl":"git@git.example:app.git","gitHttpUrl":"https://git.example/app",)"
      R"("privateKeyPem":"-----BEGIN KEY-----\n","deployKeyId":42})");
  // Inside the raw string `\n` is a JSON escape of two characters; the reader turns it into the
  // real line break expected below.
  ASSERT_TRUE(ssh) << ssh.error().to_string();
  EXPECT_EQ(*ssh, (AppGitCredential{.remote_url = "git@git.example:app.git",
                                    .git_http_url = "https://git.example/app",
                                    .private_key_pem = "-----BEGIN KEY-----\n",
                                    .deploy_key_id = 42}));
}

}  // namespace
}  // namespace keshd::backend::records
