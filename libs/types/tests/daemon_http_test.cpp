/*
 * Pins the JSON form of the daemon's HTTP messages in both directions. The write test compares
 * to_json() with exact text, so key order, key spelling and the leaving out of unset values are
 * all part of what is checked. The read tests pass text to from_json(), which yields either a
 * value or an error, and cover defaults, nulls, unknown and repeated keys, and refused input. The
 * tests share no state and can run in any order.
 */
#include "quorval/types/daemon_http.hpp"

#include <gtest/gtest.h>

namespace quorval::types::daemon_http {
namespace {

TEST(DaemonHttpWrite, RequestsAreCompactWithUnsetKeysLeftOut) {
  // Key style differs between types: ttl_seconds and workspace_id are snake_case, while teamId and
  // workspacePath are camelCase, so one naming rule for all of them would break some rows. An
  // unset optional drops its key, but an empty scopes list or display_name is still written, as []
  // or "". The value 18446744073709551615 is 2^64 - 1 and must keep all its digits, which a detour
  // through a double would lose.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {AuthExchangeRequest{.scopes = {"workspace:read"}, .ttl_seconds = 3600, .label = {}}.to_json(),
       R"({"scopes":["workspace:read"],"ttl_seconds":3600})"},
      {AuthExchangeRequest{.scopes = {"workspace:read", "workspace:write", "events:read"},
                           .ttl_seconds = 86400,
                           .label = "quorval-desktop"}
           .to_json(),
       R"({"scopes":["workspace:read","workspace:write","events:read"],"ttl_seconds":86400,)"
       R"("label":"quorval-desktop"})"},
      {AuthExchangeRequest{.scopes = {}, .ttl_seconds = 18446744073709551615u, .label = {}}.to_json(),
       R"({"scopes":[],"ttl_seconds":18446744073709551615})"},
      {RegisterWorkspaceRequest{.path = "/home/u/my \"work\"\n"}.to_json(),
       R"({"path":"/home/u/my \"work\"\n"})"},
      {TeamLinkRequest{}.to_json(), "{}"},
      {TeamLinkRequest{.path = "/w"}.to_json(), R"({"path":"/w"})"},
      {TeamSyncRequest{.workspace_path = {}, .force_sync = false, .allow_bulk_add = true}.to_json(),
       R"({"forceSync":false,"allowBulkAdd":true})"},
      {TeamSyncRequest{.workspace_path = "/w", .force_sync = true, .allow_bulk_add = false}.to_json(),
       R"({"workspacePath":"/w","forceSync":true,"allowBulkAdd":false})"},
      {TeamSecretsRequest{.team_id = "t1", .oss_team_secret = {}}.to_json(), R"({"teamId":"t1"})"},
      {TeamSecretsRequest{.team_id = "t1", .oss_team_secret = "s3cr3t"}.to_json(),
       R"({"teamId":"t1","ossTeamSecret":"s3cr3t"})"},
      {ResolveConflictRequest{.team_id = "t1", .path = "a.md", .sidecar = {}, .choice = "keep_local"}
           .to_json(),
       R"({"teamId":"t1","path":"a.md","choice":"keep_local"})"},
      {ResolveConflictRequest{
           .team_id = "t1", .path = "a.md", .sidecar = "a.conflict.md", .choice = "keep_remote"}
           .to_json(),
       R"({"teamId":"t1","path":"a.md","sidecar":"a.conflict.md","choice":"keep_remote"})"},
      {RestoreVersionRequest{.team_id = "t1", .path = "a.md", .content_hash = "abc"}.to_json(),
       R"({"teamId":"t1","path":"a.md","contentHash":"abc"})"},
      {ReconcileCloudConfigRequest{}.to_json(), "{}"},
      {ReconcileCloudConfigRequest{.team_id = "t1"}.to_json(), R"({"teamId":"t1"})"},
      {RegisterWorkspaceResponse{.workspace_id = "w1", .path = "/w", .display_name = ""}.to_json(),
       R"({"workspace_id":"w1","path":"/w","display_name":""})"},
  };
  // EXPECT rather than ASSERT, so that one differing row does not hide the rows after it.
  for (const auto& [written, expected] : cases)
    EXPECT_EQ(written, expected);
}

TEST(DaemonHttpRead, AuthExchangeResponse) {
  auto minimal = AuthExchangeResponse::from_json(R"({"token":"t"})");
  // ASSERT ends the test here on failure, because the next line dereferences the result and that
  // is undefined when it holds an error.
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(*minimal, (AuthExchangeResponse{.token = "t", .token_id = {}, .scopes = {}, .expires_at = {}}));

  // The blanks around the object are deliberate input: white space outside it is accepted, unlike
  // the stray text refused in the last test.
  auto full = AuthExchangeResponse::from_json(
      R"( {"token":"t","token_id":"id1","scopes":["events:read"],"expires_at":"2026-01-01T00:00:00Z"} )");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->token_id, "id1");
  EXPECT_EQ(full->scopes, std::vector<std::string>{"events:read"});
  EXPECT_EQ(full->expires_at, "2026-01-01T00:00:00Z");

  // For an optional field null reads the same as a missing key. The scopes key is not among them,
  // since a null list is refused.
  auto nulls = AuthExchangeResponse::from_json(R"({"token":"t","token_id":null,"expires_at":null})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_FALSE(nulls->token_id);
  EXPECT_FALSE(nulls->expires_at);

  auto missing = AuthExchangeResponse::from_json("{}");
  ASSERT_FALSE(missing);
  // The text is searched rather than compared whole, so to_string() may put more around the
  // message.
  EXPECT_NE(missing.error().to_string().find("missing field `token`"), std::string::npos)
      << missing.error().to_string();
}

TEST(DaemonHttpRead, SetupStatusResponse) {
  auto unclaimed = SetupStatusResponse::from_json(R"({"claimed":false})");
  ASSERT_TRUE(unclaimed) << unclaimed.error().to_string();
  EXPECT_EQ(*unclaimed, (SetupStatusResponse{.claimed = false, .actor_id = {}, .team_id = {}}));

  // A claimed daemon may still have no team, so claimed and teamId are read independently of each
  // other.
  auto no_team = SetupStatusResponse::from_json(R"({"claimed":true,"teamId":null})");
  ASSERT_TRUE(no_team) << no_team.error().to_string();
  EXPECT_TRUE(no_team->claimed);
  EXPECT_FALSE(no_team->team_id);

  auto claimed = SetupStatusResponse::from_json(R"({"claimed":true,"actorId":"a1","teamId":"t1"})");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->actor_id, "a1");
  EXPECT_EQ(claimed->team_id, "t1");

  // snake_case spellings are other keys, skipped; "claimed" is then missing.
  auto wrong_case = SetupStatusResponse::from_json(R"({"Claimed":true,"team_id":"t1"})");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message, "missing field `claimed`");
}

TEST(DaemonHttpRead, ListWorkspacesResponse) {
  // Only workspace_id and path are given; the name falls back to "" and is_default to false.
  auto one = ListWorkspacesResponse::from_json(R"({"workspaces":[{"workspace_id":"w1","path":"/tmp/a"}]})");
  ASSERT_TRUE(one) << one.error().to_string();
  // The size is asserted first because indexing an empty vector below would be undefined.
  ASSERT_EQ(one->workspaces.size(), 1u);
  EXPECT_EQ(
      one->workspaces[0],
      (WorkspaceRecord{.workspace_id = "w1", .path = "/tmp/a", .display_name = "", .is_default = false}));

  auto ordered = ListWorkspacesResponse::from_json(
      R"({"workspaces":[{"workspace_id":"w2","path":"/b","display_name":"B","is_default":true},)"
      R"({"workspace_id":"w1","path":"/a"}]})");
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  ASSERT_EQ(ordered->workspaces.size(), 2u);
  // Records keep the order of the array: "w2" stays ahead of "w1" and nothing sorts them by id or
  // path.
  EXPECT_EQ(ordered->workspaces[0].workspace_id, "w2");
  EXPECT_TRUE(ordered->workspaces[0].is_default);
  EXPECT_EQ(ordered->workspaces[0].display_name, "B");

  auto empty = ListWorkspacesResponse::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->workspaces.empty());

  // The first record is complete and the second lacks its path. One bad record fails the whole
  // response instead of being dropped from the list.
  auto no_path = ListWorkspacesResponse::from_json(
      R"({"workspaces":[{"workspace_id":"w1","path":"/a"},{"workspace_id":"w2"}]})");
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message, "missing field `path`");
}

TEST(DaemonHttpRead, RegisterWorkspaceResponseReadsWhatItWrites) {
  const RegisterWorkspaceResponse written{.workspace_id = "w1", .path = "/a", .display_name = "A"};
  auto read = RegisterWorkspaceResponse::from_json(written.to_json());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, written);

  // The writer puts display_name out even when it is empty, but the reader does not insist on it.
  auto no_name = RegisterWorkspaceResponse::from_json(R"({"workspace_id":"w1","path":"/a"})");
  ASSERT_TRUE(no_name);
  EXPECT_EQ(no_name->display_name, "");

  auto no_id = RegisterWorkspaceResponse::from_json(R"({"path":"/a"})");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message, "missing field `workspace_id`");
}

TEST(DaemonHttpRead, TeamSecretsStatusResponse) {
  // The two secrets have different defaults: a missing ossTeamSecret becomes a status with set =
  // false, while a missing userJwt stays unset, so callers can tell it was not sent.
  auto empty = TeamSecretsStatusResponse::from_json("{}");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, (TeamSecretsStatusResponse{
                        .team_id = "", .oss_team_secret = {.set = false, .display = ""}, .user_jwt = {}}));

  auto full = TeamSecretsStatusResponse::from_json(
      R"({"teamId":"t1","ossTeamSecret":{"set":true,"display":"ab…yz"},"userJwt":{"set":false}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->team_id, "t1");
  EXPECT_EQ(full->oss_team_secret, (SecretStatus{.set = true, .display = "ab…yz"}));
  EXPECT_EQ(full->user_jwt, (SecretStatus{.set = false, .display = ""}));

  auto null_jwt = TeamSecretsStatusResponse::from_json(R"({"userJwt":null})");
  ASSERT_TRUE(null_jwt);
  EXPECT_FALSE(null_jwt->user_jwt);

  // The default covers only a missing object. Once ossTeamSecret is present, its own `set` key is
  // required.
  auto no_set = TeamSecretsStatusResponse::from_json(R"({"ossTeamSecret":{"display":"x"}})");
  ASSERT_FALSE(no_set);
  EXPECT_EQ(no_set.error().message, "missing field `set`");
}

TEST(DaemonHttpRead, UnknownKeysAreSkippedRepeatedKeysRefused) {
  // Unknown keys stand on both sides of the token, so the reader has to step over a plain value
  // before it and a whole nested object, with its array and null, after it.
  auto extra = AuthExchangeResponse::from_json(R"({"version":2,"token":"t","nested":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(*extra, (AuthExchangeResponse{.token = "t", .token_id = {}, .scopes = {}, .expires_at = {}}));

  // Neither the first nor the last value wins; a repeated known key is an error.
  auto twice = AuthExchangeResponse::from_json(R"({"token":"a","token":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `token`");

  // The same rule holds inside the records of an array, not just at the top level.
  auto twice_nested =
      ListWorkspacesResponse::from_json(R"({"workspaces":[{"workspace_id":"w1","path":"/a","path":"/b"}]})");
  ASSERT_FALSE(twice_nested);
  EXPECT_EQ(twice_nested.error().message, "duplicate field `path`");
}

TEST(DaemonHttpRead, RefusesWrongTypesNullsWhereNotAllowedAndStrayText) {
  // The rows cover a wrong type or null for the token, a null or non-array scopes, a number for an
  // optional string, a second document or a letter after the object, a bare string at the top
  // level, empty text and an unfinished object.
  const std::vector<std::string> refused = {
      R"({"token":1})",
      R"({"token":null})",
      R"({"token":"t","scopes":null})",
      R"({"token":"t","scopes":"events:read"})",
      R"({"token":"t","token_id":5})",
      R"({"token":"t"} {})",
      R"({"token":"t"}x)",
      R"("token")",
      "",
      "{",
  };
  for (const auto& text : refused)
    EXPECT_FALSE(AuthExchangeResponse::from_json(text)) << text;

  EXPECT_FALSE(SetupStatusResponse::from_json(R"({"claimed":"true"})"));
  EXPECT_FALSE(SetupStatusResponse::from_json(R"({"claimed":null})"));
  EXPECT_FALSE(ListWorkspacesResponse::from_json(R"({"workspaces":null})"));
  // The number 1 is not taken as true.
  EXPECT_FALSE(ListWorkspacesResponse::from_json(
      R"({"workspaces":[{"workspace_id":"w","path":"/a","is_default":1}]})"));
  // Both keys may be left out, as tested above, yet null is refused: a default stands in for a
  // missing key, not for a null one.
  EXPECT_FALSE(TeamSecretsStatusResponse::from_json(R"({"ossTeamSecret":null})"));
  EXPECT_FALSE(TeamSecretsStatusResponse::from_json(R"({"teamId":null})"));
}

}  // namespace
}  // namespace quorval::types::daemon_http
