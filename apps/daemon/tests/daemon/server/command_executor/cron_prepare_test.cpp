/*
 * Checks how a cron session is prepared, using a fake backend in place of the cloud and a real
 * session cache. Request text is parsed, the handler's coroutine is driven to its end on a local
 * io_context, and the JSON reply is compared, while the backend's record of calls shows whether
 * the cloud was asked. The cache and the team id belong to the fixture and are read by the handler
 * through its services, so a test can change them between two requests. The helpers that derive a
 * session's title and job id are tested directly at the end.
 */
#include "daemon/server/command_executor/cron_prepare.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::command_executor {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::FakeBackend;
using keshd::testing::spawn;
using quorval::records::JsonValue;

class CronPrepare : public ::testing::Test {
 protected:
  CronPrepare() {
    backend_->team = "team-1";
    backend_->actor = "agent-1";
  }

  CronPrepareServices services() {
    return CronPrepareServices{.cache = cache_,
                               .team_id = [this] { return team_id_; },
                               .create_cron_cloud_session =
                                   [this](std::string team, std::string key, std::optional<std::string> job) {
                                     return create_cron_cloud_session(*backend_, std::move(team),
                                                                      std::move(key), std::move(job));
                                   }};
  }

  std::string prepare(const std::string& json) {
    // A named variable keeps the services alive until drive returns, which is after the coroutine
    // has finished.
    auto with = services();
    return drive(io_, spawn(io_, handle_cron_prepare_session(JsonValue::parse(json), with)));
  }

  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  keshd::cron::CronSessionCache cache_;
  std::string team_id_ = "team-1";
};

TEST_F(CronPrepare, MalformedRequestsAreRefusedWithoutACloudCall) {
  const std::string missing = R"({"ok":false,"error":"cron-prepare-session: missing 'session_key'"})";
  const std::string prefix =
      R"({"ok":false,"error":"cron-prepare-session: session_key must start with 'cron/'"})";
  // No key, a key that is not a string and a request that is not an object all count as missing.
  // The prefix check respects case, does not trim, and needs the slash, so "cron" alone fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cmd":"cron-prepare-session"})", missing},
      {R"({"session_key":42})", missing},
      {R"(["cron/j1/r1"])", missing},
      {R"({"session_key":"cron"})", prefix},
      {R"({"session_key":"Cron/j1/r1"})", prefix},
      {R"({"session_key":"CRON/j1"})", prefix},
      {R"({"session_key":" cron/j1"})", prefix},
  };
  for (const auto& [request, reply] : cases)
    EXPECT_EQ(prepare(request), reply) << request;
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(CronPrepare, CreatesOnceAndAnswersLaterRequestsFromTheCache) {
  backend_->answer<std::string>("create_cron_session", "cloud-1");
  const std::string reply = R"({"ok":true,"result":{"session_id":"cloud-1"}})";
  EXPECT_EQ(prepare(R"({"session_key":"cron/job-7/run-1","job_name":"Nightly"})"), reply);
  // The recorded call shows what was derived: the title "Cron: Nightly" from the job name, and
  // "job-7" from the part of the key between its first two slashes.
  EXPECT_EQ(backend_->calls(),
            (std::vector<std::string>{"create_cron_session:team-1;agent-1;Cron: Nightly;job-7"}));

  // Prepared keys need neither the cloud nor a team id any more.
  team_id_ = "";
  backend_->clear_calls();
  EXPECT_EQ(prepare(R"({"session_key":"cron/job-7/run-1"})"), reply);
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_EQ(cache_.get_prepared("cron/job-7/run-1"), std::optional<std::string>("cloud-1"));
}

TEST_F(CronPrepare, ARunningPairWinsOverAPreparedId) {
  cache_.insert_prepared("cron/j", "prepared-1");
  cache_.insert_pair("cron/j", {.cloud_session_id = "running-1", .acp_session_id = "acp-1"});
  // A blank team id would be refused if it were looked at, so the success also shows that the
  // cache is consulted first.
  team_id_ = "  ";
  EXPECT_EQ(prepare(R"({"session_key":"cron/j"})"), R"({"ok":true,"result":{"session_id":"running-1"}})");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(CronPrepare, NoTeamOrACloudFailureIsAnsweredAndNothingIsCached) {
  team_id_ = " ";
  // The key "cron/" passes the prefix check although nothing follows it, so the refusal comes from
  // the blank team id, before any cloud call.
  EXPECT_EQ(prepare(R"({"session_key":"cron/"})"),
            R"({"ok":false,"error":"daemon has no team_id; run `keshd init` first"})");
  EXPECT_TRUE(backend_->calls().empty());

  team_id_ = "team-1";
  backend_->fail("create_cron_session", backend::BackendError::auth("token expired"));
  EXPECT_EQ(prepare(R"({"session_key":"cron/"})"),
            R"({"ok":false,"error":"create_cron_session: auth error: token expired"})");
  // A failed creation must leave no entry, or later requests would be answered from the cache
  // without a real session.
  EXPECT_FALSE(cache_.get_prepared("cron/"));
}

TEST(CronSessionNames, TitleAndJobId) {
  EXPECT_EQ(cron_session_title(std::nullopt), "Cron job");
  EXPECT_EQ(cron_session_title(std::string()), "Cron job");
  // 60 characters, not bytes: each "é" is two bytes.
  std::string long_name;
  for (int i = 0; i < 70; ++i)
    long_name += "é";
  std::string sixty;
  for (int i = 0; i < 60; ++i)
    sixty += "é";
  // Of 70 characters 60 are kept, which is 120 bytes; a limit of 60 bytes would have kept only 30.
  EXPECT_EQ(cron_session_title(long_name), "Cron: " + sixty);

  EXPECT_EQ(cron_job_id_from_session_key("cron/j1/r1"), std::optional<std::string>("j1"));
  EXPECT_EQ(cron_job_id_from_session_key("cron/j1"), std::optional<std::string>("j1"));
  // An empty job part gives an empty string, which differs from the missing value for a key
  // without the prefix.
  EXPECT_EQ(cron_job_id_from_session_key("cron/"), std::optional<std::string>(""));
  EXPECT_EQ(cron_job_id_from_session_key("job/j1"), std::nullopt);
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
