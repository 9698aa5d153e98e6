// The session roster as the cloud answers it: every member read as given,
// the defaults of absent keys, and the reader's refusals with the texts and
// positions callers show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/records/session_roster.hpp"
#include "quorval/records/json.hpp"

namespace keshd::backend::records {
namespace {

using quorval::records::from_json;

// An app context with every required key, in one line.
std::string app_context(std::string_view extra = "") {
  // The object stays open until extra has been appended, so extra must be empty or start with a
  // comma. The columns in the refusal table depend on the exact length of this text, which is 323
  // characters before extra. For the cronJobs null case, 65 characters of wrapper, these 323 and
  // the 16 of extra put the end of null at column 404.
  return std::string(R"({"snapshotAt":"2024-05-01T10:00:00Z","id":"app-1","name":"Shop","type":"web",)"
                     R"("visibility":"team","deployment":{},"auth":{"mode":"none","audience":"public",)"
                     R"("scope":"app"},"database":{"configured":true,"live":false},)"
                     R"("storage":{"controlPlaneAvailable":true,"overQuota":false},"environment":{},)"
                     R"("customDomain":{"verified":false})") +
         std::string(extra) + "}";
}

// The text ahead of the app value is 65 characters long, so character n of app is reported as
// column 65 + n. In the wrong type case the 3 is character 80 of app, hence column 145. The
// roster's own required keys are complete here, which leaves the app context as the cause of a
// refusal.
std::string roster_with_app(const std::string& app) {
  return R"({"sessionId":"s-1","callerActorId":"a-1","items":[],"appContext":)" + app + "}";
}

TEST(SessionRoster, ReadsEveryMemberAsGiven) {
  // Spread over several lines and given an unknown key with a nested value, so the reader must
  // accept white space and skip a whole value it has no member for. controlPlaneAvailable and
  // overQuota differ, so exchanging the two would fail the comparison below.
  const std::string text = R"({
    "sessionId": "s-1", "callerActorId": "agent-7", "title": "Launch plan",
    "selfAgent": {"visibility": "personal", "ownerMemberId": "m-1", "ownerDisplayName": "Ada"},
    "appContext": {
      "snapshotAt": "2024-05-01T10:00:00Z", "id": "app-1", "name": "Shop", "type": "web",
      "visibility": "team", "canonicalUrl": "https://shop.example", "provisionStatus": "ready",
      "fcStatus": "running",
      "deployment": {"gitCommitSha": "abc123", "runtime": "node20", "startSpec": {"cmd": ["npm", "start"]},
                     "typePendingRedeploy": true, "envPendingRedeploy": false, "authModePendingRedeploy": true},
      "runtime": 5,
      "auth": {"mode": "sso", "audience": "members", "scope": "team", "rules": [{"allow": "*"}, 3]},
      "database": {"configured": true, "live": true},
      "storage": {"controlPlaneAvailable": false, "overQuota": true},
      "environment": {"keys": [{"key": "API_KEY", "isSecret": true}, {"key": "MODE", "isSecret": false}]},
      "cronJobs": [{"name": "nightly", "enabled": true, "schedule": "0 3 * * *", "timezone": "UTC",
                    "method": "POST", "path": "/jobs/nightly", "headerNames": ["x-token"]}],
      "customDomain": {"domain": "shop.example.com", "verified": true}
    },
    "items": [
      {"actorId": "agent-7", "displayName": "Helper", "kind": "agent", "isSelf": true},
      {"actorId": "m-1", "isSelf": false, "unknown": {"nested": [1, 2]}}
    ]
  })";
  auto roster = from_json<SessionRoster>(text);
  // ASSERT rather than EXPECT, because the lines below dereference the result. The streamed text
  // is evaluated only when the assertion fails, so error() is not called on a success.
  ASSERT_TRUE(roster) << roster.error().to_string();

  EXPECT_EQ(roster->session_id, "s-1");
  EXPECT_EQ(roster->caller_actor_id, "agent-7");
  EXPECT_EQ(roster->title, "Launch plan");
  // The members are given by position, here and in the record comparisons below, so reordering a
  // record's members changes what these values mean.
  EXPECT_EQ(roster->self_agent, (SessionRosterSelfAgent{"personal", "m-1", "Ada"}));
  ASSERT_EQ(roster->items.size(), 2u);
  EXPECT_EQ(roster->items[0], (SessionRosterEntry{"agent-7", "Helper", "agent", true}));
  // The second item leaves out displayName and kind, which must read as nullopt and not as empty
  // strings.
  EXPECT_EQ(roster->items[1], (SessionRosterEntry{"m-1", std::nullopt, std::nullopt, false}));

  ASSERT_TRUE(roster->app_context);
  const SessionAppContext& app = *roster->app_context;
  EXPECT_EQ(app.snapshot_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(app.id, "app-1");
  EXPECT_EQ(app.name, "Shop");
  EXPECT_EQ(app.type, "web");
  EXPECT_EQ(app.visibility, "team");
  EXPECT_EQ(app.canonical_url, "https://shop.example");
  EXPECT_EQ(app.provision_status, "ready");
  EXPECT_EQ(app.fc_status, "running");
  EXPECT_EQ(app.deployment.git_commit_sha, "abc123");
  EXPECT_EQ(app.deployment.runtime, "node20");
  // The start specification is kept as JSON and compared with a separately parsed value, so the
  // spacing of the input does not matter.
  EXPECT_EQ(app.deployment.start_spec, JsonValue::parse(R"({"cmd":["npm","start"]})"));
  EXPECT_TRUE(app.deployment.type_pending_redeploy);
  EXPECT_FALSE(app.deployment.env_pending_redeploy);
  EXPECT_TRUE(app.deployment.auth_mode_pending_redeploy);
  // This runtime belongs to the app context and holds a JSON value, a number here;
  // deployment.runtime above is a string.
  EXPECT_EQ(app.runtime, JsonValue(5));
  EXPECT_EQ(app.auth.mode, "sso");
  EXPECT_EQ(app.auth.audience, "members");
  EXPECT_EQ(app.auth.scope, "team");
  // Rules may mix JSON types: the object and the number are kept as given and in order.
  EXPECT_EQ(app.auth.rules, (std::vector<JsonValue>{JsonValue::parse(R"({"allow":"*"})"), JsonValue(3)}));
  EXPECT_EQ(app.database, (SessionAppDatabaseContext{true, true}));
  EXPECT_EQ(app.storage, (SessionAppStorageContext{false, true}));
  EXPECT_EQ(app.environment.keys,
            (std::vector<SessionAppEnvironmentKey>{{"API_KEY", true}, {"MODE", false}}));
  ASSERT_EQ(app.cron_jobs.size(), 1u);
  EXPECT_EQ(
      app.cron_jobs[0],
      (SessionAppCronContext{"nightly", true, "0 3 * * *", "UTC", "POST", "/jobs/nightly", {"x-token"}}));
  EXPECT_EQ(app.custom_domain, (SessionAppDomainContext{"shop.example.com", true}));
}

TEST(SessionRoster, AbsentAndNullOptionalsReadAsNone) {
  // The first text leaves the optional keys out and the second sets them to null; both must give
  // the same record. items is not optional in this way: the refusal table rejects it both when
  // absent and when null.
  for (
      const std::string text : {
          R"({"sessionId":"s","callerActorId":"a","items":[]})",
          R"({"sessionId":"s","callerActorId":"a","title":null,"selfAgent":null,"appContext":null,"items":[]})",
      }) {
    SCOPED_TRACE(text);
    auto roster = from_json<SessionRoster>(text);
    ASSERT_TRUE(roster) << roster.error().to_string();
    EXPECT_EQ(*roster, (SessionRoster{"s", "a", std::nullopt, std::nullopt, std::nullopt, {}}));
  }
}

TEST(SessionRoster, AppContextDefaults) {
  auto roster = from_json<SessionRoster>(roster_with_app(app_context(R"(,"runtime":null)")));
  ASSERT_TRUE(roster) << roster.error().to_string();
  const SessionAppContext& app = *roster->app_context;
  // The deployment key is present but its object is empty, so it must equal a default-built
  // record. The lists checked below are absent from the text and read as empty, although an
  // explicit null for one of them is refused.
  EXPECT_EQ(app.deployment, SessionAppDeploymentContext{});
  EXPECT_EQ(app.runtime, std::nullopt);
  EXPECT_TRUE(app.auth.rules.empty());
  EXPECT_TRUE(app.environment.keys.empty());
  EXPECT_TRUE(app.cron_jobs.empty());
  EXPECT_EQ(app.custom_domain.domain, std::nullopt);
  EXPECT_EQ(app.canonical_url, std::nullopt);
}

struct Refusal {
  std::string name;
  std::string text;
  std::string message;  // Error::to_string(): the message with its line and column
};

// Reading stops at the first problem it meets. In the rules null case the database and later keys
// are missing as well, yet the null is reported because it comes first in the text. Missing keys
// show up only once an object closes, so an object lacking several needs a fixed choice: name is
// reported ahead of deployment.
TEST(SessionRoster, RefusalsNameTheKeyAndPlace) {
  // A missing key is reported at the closing brace of its object: the first text is 37 characters
  // long, hence column 37. A wrong type is reported at the last character of the value, so the
  // null for items gives 49. A duplicate is reported at the end of the second key, before its
  // value is read, which gives 36. The keys null case swaps out the 16 characters of
  // "environment":{} in the finished text, taking the offset from a second, identical build.
  const std::vector<Refusal> cases = {
      {"items missing", R"({"sessionId":"s","callerActorId":"a"})",
       "missing field `items` at line 1 column 37"},
      {"items null", R"({"sessionId":"s","callerActorId":"a","items":null})",
       "invalid type: null, expected a sequence at line 1 column 49"},
      {"key spelled differently is unknown", R"({"SessionId":"s","callerActorId":"a","items":[]})",
       "missing field `sessionId` at line 1 column 48"},
      {"title twice", R"({"sessionId":"s","title":"a","title":"b","callerActorId":"a","items":[]})",
       "duplicate field `title` at line 1 column 36"},
      {"entry without isSelf", R"({"sessionId":"s","callerActorId":"a","items":[{"actorId":"x"}]})",
       "missing field `isSelf` at line 1 column 61"},
      {"wrong type names the nested record",
       roster_with_app(
           R"({"snapshotAt":"t","id":"i","name":"n","type":"t","visibility":"v","deployment":3})"),
       "invalid type: integer `3`, expected struct SessionAppDeploymentContext at line 1 column 145"},
      {"app context lacking name and deployment names name first",
       roster_with_app(R"({"snapshotAt":"t","id":"i","type":"t","visibility":"v"})"),
       "missing field `name` at line 1 column 120"},
      {"app context without customDomain",
       roster_with_app(R"({"snapshotAt":"t","id":"i","name":"n","type":"t","visibility":"v","deployment":{},)"
                       R"("auth":{"mode":"m","audience":"a","scope":"s"},)"
                       R"("database":{"configured":true,"live":true},)"
                       R"("storage":{"controlPlaneAvailable":true,"overQuota":true},"environment":{}})"),
       "missing field `customDomain` at line 1 column 312"},
      {"app context without environment",
       roster_with_app(R"({"snapshotAt":"t","id":"i","name":"n","type":"t","visibility":"v","deployment":{},)"
                       R"("auth":{"mode":"m","audience":"a","scope":"s"},)"
                       R"("database":{"configured":true,"live":true},)"
                       R"("storage":{"controlPlaneAvailable":true,"overQuota":true},)"
                       R"("customDomain":{"verified":true}})"),
       "missing field `environment` at line 1 column 328"},
      {"cronJobs null", roster_with_app(app_context(R"(,"cronJobs":null)")),
       "invalid type: null, expected a sequence at line 1 column 404"},
      {"rules null",
       roster_with_app(R"({"snapshotAt":"t","id":"i","name":"n","type":"t","visibility":"v","deployment":{},)"
                       R"("auth":{"mode":"m","audience":"a","scope":"s","rules":null}})"),
       "invalid type: null, expected a sequence at line 1 column 205"},
      {"keys null",
       roster_with_app(app_context())
           .replace(roster_with_app(app_context()).find("\"environment\":{}"), 16,
                    R"("environment":{"keys":null})"),
       "invalid type: null, expected a sequence at line 1 column 364"},
      {"headerNames null",
       roster_with_app(app_context(
           R"(,"cronJobs":[{"name":"n","enabled":true,"schedule":"s","timezone":"z","method":"GET","path":"/","headerNames":null}])")),
       "invalid type: null, expected a sequence at line 1 column 502"},
      {"text after the roster", R"({"sessionId":"s","callerActorId":"a","items":[]} x)",
       "trailing characters at line 1 column 50"},
      {"not an object", R"("roster")",
       "invalid type: string \"roster\", expected struct SessionRoster at line 1 column 8"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto roster = from_json<SessionRoster>(c.text);
    // A text that is accepted by mistake ends the whole test here, leaving the rows after it
    // unchecked.
    ASSERT_FALSE(roster);
    EXPECT_EQ(roster.error().to_string(), c.message);
  }
}

TEST(SessionRoster, NestingReaching128LevelsFails) {
  // The roster and its app context are two levels; "runtime" holds the rest.
  const auto nested = [](std::size_t arrays) {
    // The opening brackets are followed by as many closing ones, so a count of 2 gives [[]]: valid
    // JSON whose depth is the only thing that varies.
    return roster_with_app(
        app_context(",\"runtime\":" + std::string(arrays, '[') + std::string(arrays, ']')));
  };
  // 125 arrays and the two objects around them make 127 levels, the deepest text accepted.
  auto deepest_allowed = from_json<SessionRoster>(nested(125));
  EXPECT_TRUE(deepest_allowed) << deepest_allowed.error().to_string();

  // One more array reaches level 128, so the two calls pin the limit from both sides.
  auto too_deep = from_json<SessionRoster>(nested(126));
  ASSERT_FALSE(too_deep);
  // Only the start of the message is compared, so this check does not depend on a position as the
  // refusal table does.
  EXPECT_TRUE(too_deep.error().message.starts_with("recursion limit exceeded"))
      << too_deep.error().to_string();
}

}  // namespace
}  // namespace keshd::backend::records
