/*
 * Sends JSON requests through handle_skills_manage and checks the JSON replies and the skill files
 * left in a temporary home directory. Team ownership comes from a fake backend, while the refresh
 * coordinator and the bridge callback are left unset unless a test supplies them. The helpers
 * build a request for the test workspace, run it to its end and parse the reply. The handler gets
 * services_ anew on each run, so a test can change the backend or the services between two
 * requests.
 */
#include "daemon/server/skills_manage/skills_manage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/records/team.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"

namespace keshd::daemon::server::skills_manage {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using keshd::testing::drive;
using keshd::testing::FakeBackend;
using keshd::testing::spawn;
using quorval::records::JsonValue;

// The smallest skill file the tests use: front matter with name and description, then a body. The
// name equals the slug the skill is created under.
std::string skill_md(const std::string& slug) {
  return "---\nname: " + slug + "\ndescription: A skill for tests\n---\nUse it well.\n";
}

class SkillsManage : public ::testing::Test {
 protected:
  SkillsManage() {
    // The folder must exist, because a request for a missing workspace is refused before its
    // action is looked at.
    fs::create_directories(workspace_);
    backend_->team = "team-1";
    // An empty list means that no skill belongs to the team, so creating and updating are allowed
    // by default.
    backend_->answer("team_skills", std::vector<backend::records::TeamSkillRow>{});
    services_.backend = backend_;
    // Points the handler at the temporary home, so that the tests never write to the user's own
    // skills folder.
    services_.home_dir = [this] { return std::optional<fs::path>(home_.home()); };
  }

  // The request with `workspace_path` set to the test workspace.
  JsonValue request(const std::string& json) {
    auto value = JsonValue::parse(json);
    value["workspace_path"] = workspace_.string();
    return value;
  }

  // The request is handed on by reference, which is sound because the coroutine has finished
  // before this returns.
  JsonValue run(const JsonValue& request) {
    return JsonValue::parse(drive(io_, spawn(io_, handle_skills_manage(request, services_))));
  }

  JsonValue create(const std::string& slug) {
    JsonValue create_request = request(R"({"cmd":"skills-manage","action":"create"})");
    create_request["slug"] = slug;
    create_request["content"] = skill_md(slug);
    return run(create_request);
  }

  asio::io_context io_;
  quorval::testing::TempHome home_;
  // Derived from home_, so it has to be declared after it.
  fs::path workspace_ = home_.home() / "ws";
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  SkillsManageServices services_;
};

// The first failing check decides the reply. A path that is absent, blank or not a string gives
// one and the same error, even when the action is missing too; then come the folder's existence,
// the action, and the fields of that action.
TEST_F(SkillsManage, RequestChecksComeInOrder) {
  struct Case {
    JsonValue request;
    std::string error;
    std::string code;
  };
  const std::string missing_dir = (home_.home() / "absent").string();
  const std::vector<Case> cases = {
      {JsonValue::parse(R"({"action":"get"})"), "workspace_path is required", "invalid_skill_file_path"},
      {JsonValue::parse(R"({"workspace_path":"  ","action":"get"})"), "workspace_path is required",
       "invalid_skill_file_path"},
      {JsonValue::parse(R"({"workspace_path":7})"), "workspace_path is required", "invalid_skill_file_path"},
      {JsonValue{{"workspace_path", missing_dir}, {"action", "get"}}, "workspace_path does not exist",
       "invalid_skill_file_path"},
      {request(R"({"action":"Get"})"), "action must be create, update, or get", "invalid_skill_file_path"},
      {request(R"({"action":"create","slug":"a","content":"x","files":{}})"), "",
       "invalid_skill_frontmatter"},
      {request(R"({"action":"update","content":"x"})"), "invalid update request: missing field `slug`",
       "invalid_skill_frontmatter"},
  };
  for (const auto& c : cases) {
    auto reply = run(c.request);
    EXPECT_EQ(reply["ok"], false) << c.request.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << c.request.dump();
    // An empty text marks the case whose full message is not compared here; its beginning is
    // checked after the loop.
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error) << c.request.dump();
    }
  }
  // A reading error names what it read: the create request's `files`.
  auto bad_files = run(request(R"({"action":"create","slug":"a","content":"x","files":{}})"));
  EXPECT_TRUE(bad_files["error"].get<std::string>().starts_with("invalid create request: invalid type"))
      << bad_files.dump();
}

TEST_F(SkillsManage, TheOwnershipLookupRunsForEveryActionUnlessThereIsNoTeam) {
  // Even an unknown action, refused in the end, has caused the ownership lookup.
  run(request(R"({"action":"nope"})"));
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"team_skills:team-1"}));

  backend_->clear_calls();
  // A blank team counts as none, so there is nothing to ask the backend.
  backend_->team = "  ";
  run(request(R"({"action":"nope"})"));
  EXPECT_TRUE(backend_->calls().empty());
}

// The home directory is checked before the ownership lookup, so the backend sees no call at all.
TEST_F(SkillsManage, WithoutAHomeDirectoryNothingIsLookedUp) {
  services_.home_dir = [] { return std::optional<fs::path>(); };
  auto reply = run(request(R"({"action":"get","slug":"a"})"));
  EXPECT_EQ(reply.dump(),
            R"({"ok":false,"error":"home directory not found","errorCode":"skill_write_failed"})");
  EXPECT_TRUE(backend_->calls().empty());
}

// The refresh is a step after the write. When it fails, the reply is still ok, the file stays on
// disk, and the failure is listed both in the warnings and in partialFailures.
TEST_F(SkillsManage, CreateWithoutRefreshCoordinatorReportsAPartialFailure) {
  auto reply = create("demo");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["slug"], "demo");
  EXPECT_EQ(reply["result"]["warnings"], JsonValue::array({"skill_refresh_failed"}));
  EXPECT_EQ(reply["partialFailures"].dump(),
            R"([{"errorCode":"skill_refresh_failed","message":"refresh coordinator unavailable"}])");
  EXPECT_TRUE(fs::is_regular_file(home_.home() / ".agents/skills/demo/SKILL.md"));

  // "get" reads the pack back without partial failures.
  auto got = run(request(R"({"action":"get","slug":"demo"})"));
  EXPECT_EQ(got["ok"], true);
  // Reading must give the digest that create reported, which shows that the stored pack is what
  // was written.
  EXPECT_EQ(got["result"]["digest"], reply["result"]["digest"]);
  EXPECT_FALSE(got.contains("partialFailures"));
}

TEST_F(SkillsManage, CreateRecordsASkillsRefreshForTheWorkspace) {
  services_.refresh_coordinator = runtime::refresh::RuntimeRefreshCoordinator::create();
  auto reply = create("demo");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_FALSE(reply.contains("partialFailures"));
  // The coordinator answers through a coroutine, so it is driven on the same io_context once the
  // create has finished.
  auto states = drive(io_, spawn(io_, services_.refresh_coordinator->pending_workspace_states()));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].workspace_path, workspace_.string());
}

TEST_F(SkillsManage, BridgeFailureIsAPartialFailureAndTheWriteStays) {
  services_.reconcile_after_managed_mutation = [](const fs::path&, const std::string&, const std::string&) {
    return std::expected<std::vector<std::string>, std::string>(std::unexpected(std::string("link refused")));
  };
  auto reply = create("demo");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["partialFailures"][0].dump(),
            R"({"errorCode":"claude_bridge_reconcile_failed","message":"link refused"})");
  // The coordinator is unset as well, so two steps fail. Both are reported, the bridge before the
  // refresh, and neither undoes the write.
  EXPECT_EQ(reply["result"]["warnings"],
            JsonValue::array({"claude_bridge_reconcile_failed", "skill_refresh_failed"}));
  EXPECT_TRUE(fs::is_directory(home_.home() / ".agents/skills/demo"));
}

// Sends one and the same update under three ownership answers: a skill installed from the team is
// read-only, a failed lookup refuses the write because ownership is unknown, and without a team
// the update goes through.
TEST_F(SkillsManage, TeamOwnershipReachesTheWriter) {
  // The skill has to exist first, or the last update would have nothing to change.
  ASSERT_EQ(create("shared")["ok"], true);
  JsonValue update_request = request(R"({"action":"update","slug":"shared"})");
  update_request["content"] = skill_md("shared");

  backend::records::TeamSkillRow installed;
  installed.slug = "shared";
  installed.installed = true;
  backend_->answer("team_skills", std::vector<backend::records::TeamSkillRow>{installed});
  EXPECT_EQ(run(update_request)["errorCode"], "team_skill_read_only");

  backend_->fail("team_skills", backend::BackendError::auth("offline"));
  EXPECT_EQ(run(update_request)["errorCode"], "skill_ownership_unavailable");

  // The backend is still set to fail, so success here shows that the lookup was left out.
  backend_->team = "";
  EXPECT_EQ(run(update_request)["ok"], true);
}

}  // namespace
}  // namespace keshd::daemon::server::skills_manage
