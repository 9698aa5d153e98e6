// The team skill and marketplace operations: the exact request each sends,
// and how it reads the cloud's answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/records/marketplace.hpp"
#include "backend/records/team.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/records/json_value.hpp"
#include "team_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;
// Runs the skill and marketplace calls of a client against scripted answers, one queued answer per
// call. After a call the test compares the parsed record or raw JSON, then takes the recorded
// request through only_request, which fails unless exactly one was sent since it last looked. List
// and download answers are read into records with required fields, marketplace answers pass
// through as JSON, and the install calls ignore the body of a successful answer. In contrast to
// some team configuration reads, a 404 is an error wherever it is tested here.
class TeamSkillsEndpoints : public EndpointTest {};

TEST_F(TeamSkillsEndpoints, TeamSkillsReadsTheItemsInAnswerOrder) {
  // Slug "b" comes before "a" to catch any sorting, and the unknown "next" field must be ignored.
  script.enqueue_api(json(200, R"({"next":"x","items":[{"slug":"b","latestVersion":3},)"
                               R"({"slug":"a","installed":true,"installedVersion":2}]})"));
  auto rows = run_awaitable(backend.team_skills("team/1"));
  ASSERT_TRUE(rows) << rows.error().message();
  // Each row sets only some fields; those the answer leaves out must equal the defaults of the
  // record, for example installed in the first row.
  EXPECT_EQ(*rows, (std::vector<records::TeamSkillRow>{
                       {.slug = "b", .latest_version = 3},
                       {.slug = "a", .installed = true, .installed_version = 2},
                   }));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/teams/team%2F1/skills");
  expect_no_body(request);
}

TEST_F(TeamSkillsEndpoints, TeamSkillsAnswersThatAreEmptyOrUnreadable) {
  script.enqueue_api(json(200, R"({"items":[],"total":0})"));
  auto empty = run_awaitable(backend.team_skills("t"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // The items field is required here, so an empty object is an error and not an empty list. A row
  // without a slug, or with a numeric one, fails the whole answer.
  for (const char* answer : {R"({})", R"({"items":[{"summary":"s"}]})", R"({"items":[{"slug":7}]})"}) {
    script.enqueue_api(json(200, answer));
    auto rows = run_awaitable(backend.team_skills("t"));
    ASSERT_FALSE(rows) << answer;
    EXPECT_TRUE(is<kinds::Json>(rows.error())) << rows.error().message();
  }
  script.enqueue_api(json(404, ""));
  auto missing = run_awaitable(backend.team_skills("t"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<kinds::NotFound>(missing.error())) << missing.error().message();
}

TEST_F(TeamSkillsEndpoints, DownloadEscapesEachSegmentAndWritesTheVersionInDecimal) {
  struct Case {
    std::string team;
    std::string slug;
    std::int64_t version;
    std::string target;
  };
  // Team and slug are escaped separately, so "a/b" stays one segment as a%2Fb. Versions 0 and -12
  // are sent as given, with no range check on the client side.
  const std::vector<Case> cases = {
      {"t1", "two words", 3, "/v1/teams/t1/skills/two%20words/versions/3/download"},
      {"t/1", "a/b", 0, "/v1/teams/t%2F1/skills/a%2Fb/versions/0/download"},
      {"t1", "s", -12, "/v1/teams/t1/skills/s/versions/-12/download"},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, R"({"url":"https://files/x.zip"})"));
    auto download = run_awaitable(backend.team_skill_download(c.team, c.slug, c.version));
    ASSERT_TRUE(download) << download.error().message();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.target);
    expect_no_body(request);
  }
}

TEST_F(TeamSkillsEndpoints, DownloadReadsTheLocationWithItsDefaults) {
  script.enqueue_api(json(200, R"({"url":"https://files/x.zip"})"));
  auto bare = run_awaitable(backend.team_skill_download("t", "s", 1));
  ASSERT_TRUE(bare) << bare.error().message();
  // Hash and size are optional and read as an empty string and 0, so a size of 0 can also mean
  // that the cloud did not state one.
  EXPECT_EQ(*bare, (records::TeamSkillDownload{.url = "https://files/x.zip", .content_hash = "", .size = 0}));

  script.enqueue_api(json(200, R"({"size":12,"url":"u","contentHash":"ab","extra":1})"));
  auto full = run_awaitable(backend.team_skill_download("t", "s", 1));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (records::TeamSkillDownload{.url = "u", .content_hash = "ab", .size = 12}));

  // The url is the one required field; a size without it is a Json error.
  script.enqueue_api(json(200, R"({"size":12})"));
  auto no_url = run_awaitable(backend.team_skill_download("t", "s", 1));
  ASSERT_FALSE(no_url);
  EXPECT_TRUE(is<kinds::Json>(no_url.error())) << no_url.error().message();

  script.enqueue_api(json(404, R"({"error":{"message":"no such version"}})"));
  auto missing = run_awaitable(backend.team_skill_download("t", "s", 1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<kinds::NotFound>(missing.error())) << missing.error().message();
}

TEST_F(TeamSkillsEndpoints, RecordInstallPutsTheCompactVersionAndIgnoresTheAnswerBody) {
  // A 204 without a body and a 200 with text that is not JSON must both count as success, since
  // only the status decides.
  const std::vector<CannedResponse> answers = {{.status = 204}, {.status = 200, .body = "not json"}};
  for (const CannedResponse& answer : answers) {
    script.enqueue_api(answer);
    auto done = run_awaitable(backend.record_team_skill_install("t/1", "my skill", 3));
    ASSERT_TRUE(done) << done.error().message();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/v1/teams/t%2F1/skills/my%20skill/install");
    expect_json_body(request, R"({"version":3})");
  }
  script.enqueue_api(json(404, ""));
  auto missing = run_awaitable(backend.record_team_skill_install("t", "s", -1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<kinds::NotFound>(missing.error()));
  // Reads the newest recorded request directly. The negative version was sent unchanged, and the
  // 404 came from the cloud, not from a check made before sending.
  EXPECT_EQ(cloud.requests().back().body, R"({"version":-1})");
}

TEST_F(TeamSkillsEndpoints, RemoveInstallDeletesWithoutABody) {
  script.enqueue_api({.status = 200, .body = "whatever"});
  auto done = run_awaitable(backend.remove_team_skill_install("t/1", "a b"));
  ASSERT_TRUE(done) << done.error().message();
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/v1/teams/t%2F1/skills/a%20b/install");
  expect_no_body(request);

  script.enqueue_api(json(500, R"({"error":{"code":"boom","message":"down"}})"));
  auto failed = run_awaitable(backend.remove_team_skill_install("t", "s"));
  ASSERT_FALSE(failed);
  // Pins the exact text: the code from the error body appears quoted inside Some(...), followed by
  // the message. A change to that format breaks this line.
  EXPECT_EQ(failed.error().message(), R"(cloud_api provider error: Some("boom"): down)");
}

TEST_F(TeamSkillsEndpoints, MarketplaceQueryKeepsItsOrderAndLeavesOutEmptyFilters) {
  struct Case {
    const char* name;
    std::string team;
    records::MarketplaceSearch search;
    std::string target;
  };
  // Empty strings are dropped like unset filters, but a limit of 0 is sent, so for the number only
  // being unset leaves it out. The order is teamId, q, category, cursor, limit, and values are
  // escaped: "a b&c" becomes a%20b%26c, which keeps the ampersand from starting a new parameter.
  const std::vector<Case> cases = {
      {"no filters", "t/1", {}, "/v1/marketplace/skills?teamId=t%2F1"},
      {"empty filters", "t", {.q = "", .category = "", .cursor = ""}, "/v1/marketplace/skills?teamId=t"},
      {"escaped words", "t", {.q = "a b&c"}, "/v1/marketplace/skills?teamId=t&q=a%20b%26c"},
      {"every filter",
       "t",
       {.q = "q", .category = "dev/ops", .cursor = "c=1", .limit = 20},
       "/v1/marketplace/skills?teamId=t&q=q&category=dev%2Fops&cursor=c%3D1&limit=20"},
      {"limit zero", "t", {.limit = 0}, "/v1/marketplace/skills?teamId=t&limit=0"},
      {"cursor only", "t", {.cursor = "x"}, "/v1/marketplace/skills?teamId=t&cursor=x"},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, R"({"items":[{"z":1,"a":2}],"nextCursor":null})"));
    auto answer = run_awaitable(backend.marketplace_skills(c.team, c.search));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    // The key "z" stays ahead of "a" and the null cursor is kept, so the caller gets the page as
    // the cloud wrote it.
    EXPECT_EQ(answer->dump(), R"({"items":[{"z":1,"a":2}],"nextCursor":null})") << c.name;
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "GET") << c.name;
    EXPECT_EQ(request.target, c.target) << c.name;
    expect_no_body(request);
  }
}

TEST_F(TeamSkillsEndpoints, AdoptPostsTheBodyUnchangedAndReturnsTheAnswer) {
  // A 201 counts as success just like a 200.
  script.enqueue_api(json(201, R"({"slug":"x","version":2,"note":[1]})"));
  JsonValue body = JsonValue::object();
  // Version is set before marketplaceSlug, against alphabetical order, so the body check below
  // shows that keys are sent in the order they were inserted.
  body["version"] = 2;
  body["marketplaceSlug"] = "x y";
  // The body is moved into the call and must not be used afterwards, so the expected text below is
  // written out by hand.
  auto answer = run_awaitable(backend.adopt_marketplace_skill("t/1", std::move(body)));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->dump(), R"({"slug":"x","version":2,"note":[1]})");
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/teams/t%2F1/skills/adopt");
  expect_json_body(request, R"({"version":2,"marketplaceSlug":"x y"})");

  // Here the answer is the result, so a 200 that is not JSON fails, where the install calls would
  // accept it.
  script.enqueue_api(json(200, "not json"));
  auto unreadable = run_awaitable(backend.adopt_marketplace_skill("t", JsonValue::object()));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(is<kinds::Json>(unreadable.error()));
}

}  // namespace
}  // namespace keshd::backend::cloud_api
