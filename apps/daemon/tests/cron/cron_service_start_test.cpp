// The cron service's start: runs an earlier process left running are
// closed in their logs before the tick loop starts, and only once.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "cron/cron_service.hpp"
#include "cron/types/run_record.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::cron {
namespace {

using types::CronRunRecord;
using types::RunStatus;

// Gives each test a temporary home with a cron service built on it. Tests write run logs as plain
// text first, call start(), then read the files back.
class CronStart : public ::testing::Test {
 protected:
  CronStart() : layout_(home_.keshd_home()), service_(CronService::for_active_team(layout_)) {}

  std::filesystem::path run_log(const std::string& job) const {
    return service_.storage().dir / "runs" / (job + ".jsonl");
  }

  // Builds one log line without escaping anything. The extra text goes in just before the closing
  // brace, so it has to bring its own leading comma, as in ,"sessionId":"s2".
  static std::string line(const std::string& run, const std::string& job, const std::string& status,
                          const std::string& extra = "") {
    return R"({"runId":")" + run + R"(","jobId":")" + job +
           R"(","startedAt":"2026-03-01T08:00:00Z","status":")" + status + "\"" + extra + "}\n";
  }

  // Lines that do not parse are skipped, so indexes count records, not lines: the five lines
  // written for j1 below give four records, with r2 at index 1.
  std::vector<CronRunRecord> records(const std::string& job) const {
    std::vector<CronRunRecord> out;
    std::istringstream in(test_files::read_file(run_log(job)));
    for (std::string text; std::getline(in, text);)
      if (auto record = CronRunRecord::from_json(text)) out.push_back(*record);
    return out;
  }

  // Members are initialised in this order, and the constructor needs it: the layout is made from
  // the home and the service from the layout.
  quorval::testing::TempHome home_;
  Layout layout_;
  CronService service_;
  boost::asio::io_context io_;
  testing::LogCapture logs_;
};

TEST_F(CronStart, RunsLeftRunningAreClosedAsStaleOrTimeoutAndTheRestIsKept) {
  // Run r3 has two lines, and its later one is final, so it does not count as interrupted. Only r2
  // here is left running.
  test_files::write_file(run_log("j1"), line("r1", "j1", "success") + "not json\n" +
                                            line("r2", "j1", "running", R"(,"sessionId":"s2")") +
                                            line("r3", "j1", "running") + line("r3", "j1", "failed"));
  // The summary already says the response was cut short, which makes r4 a timeout and not a stale
  // run.
  test_files::write_file(run_log("j2"), line("r4", "j2", "running",
                                             R"(,"responseSummary":"AI response was cut short after 60s")"));

  // The context is never run in this test, so the closing of old runs checked below has to happen
  // inside start() itself.
  EXPECT_TRUE(service_.start(io_.get_executor()));

  EXPECT_EQ(logs_.count("cron: reconciling interrupted runs as stale"), 1);
  // The two are r2 and r4, one in each log.
  EXPECT_NE(logs_.text().find("count=2"), std::string::npos) << logs_.text();
  EXPECT_EQ(service_.scheduler().revisions()->runs_revision.load(), 2u);
  EXPECT_EQ(logs_.count("cron: scheduler started (tick every 15s)"), 1);
  EXPECT_EQ(service_.scheduler().generation(), 1u);

  // r2 closed in place; the unreadable line and the other runs stay as they were.
  const std::string j1 = test_files::read_file(run_log("j1"));
  // Rewriting the log must carry over even a line it cannot parse.
  EXPECT_NE(j1.find("not json\n"), std::string::npos);
  auto j1_records = records("j1");
  ASSERT_EQ(j1_records.size(), 4u);
  EXPECT_EQ(j1_records[1].run_id, "r2");
  EXPECT_EQ(j1_records[1].status, RunStatus::Stale);
  EXPECT_EQ(j1_records[1].error, std::string(types::kInterruptedRunError));
  EXPECT_TRUE(j1_records[1].finished_at);
  EXPECT_EQ(j1_records[1].session_id, std::string("s2"));
  EXPECT_EQ(j1_records[2].status, RunStatus::Running);  // r3's later line says failed
  EXPECT_EQ(j1_records[3].status, RunStatus::Failed);

  auto j2_records = records("j2");
  ASSERT_EQ(j2_records.size(), 1u);
  EXPECT_EQ(j2_records[0].status, RunStatus::Timeout);
  // Unlike a stale run, a timed-out one gets a finish time but no error text.
  EXPECT_FALSE(j2_records[0].error);
  EXPECT_TRUE(j2_records[0].finished_at);

  // A second start does neither step.
  test_files::write_file(run_log("j3"), line("r5", "j3", "running"));
  // A refused start leaves r5 running although its log looks just like an interrupted one, and the
  // generation stays at 1.
  EXPECT_FALSE(service_.start(io_.get_executor()));
  EXPECT_EQ(records("j3")[0].status, RunStatus::Running);
  EXPECT_EQ(service_.scheduler().generation(), 1u);
}

TEST_F(CronStart, NothingLeftRunningLogsAndRewritesNothing) {
  const std::string content = line("r1", "j1", "success");
  test_files::write_file(run_log("j1"), content);
  EXPECT_TRUE(service_.start(io_.get_executor()));
  EXPECT_EQ(logs_.count("reconciling interrupted runs"), 0);
  EXPECT_EQ(service_.scheduler().revisions()->runs_revision.load(), 0u);
  // Compares the raw text, so even a rewrite that merely changed the formatting would fail.
  EXPECT_EQ(test_files::read_file(run_log("j1")), content);
}

TEST(CronInterruptedRun, KeepsEverythingButStatusFinishAndError) {
  CronRunRecord record;
  record.run_id = "r";
  record.job_id = "j";
  record.status = RunStatus::Running;
  record.error = "earlier";
  record.delivery_status = "delivered";
  // The time is passed in, so the finish time can be compared exactly. The earlier error text is
  // replaced by the interruption error, while the delivery status survives.
  const types::UtcTime now = *types::parse_utc("2026-03-02T00:00:00Z");
  CronRunRecord closed = scheduler::CronScheduler::reconcile_interrupted_run(record, now);
  EXPECT_EQ(closed.status, RunStatus::Stale);
  EXPECT_EQ(closed.finished_at, now);
  EXPECT_EQ(closed.error, std::string(types::kInterruptedRunError));
  EXPECT_EQ(closed.delivery_status, std::string("delivered"));
}

}  // namespace
}  // namespace keshd::cron
