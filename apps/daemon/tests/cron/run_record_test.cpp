// The run record's JSON form and its UTC timestamps.

#include "cron/types/run_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::cron::types {
namespace {

// Offsets are removed on reading: 09:00 at +08:00 becomes 01:00Z, and 09:30 at -0130 becomes
// 11:00Z. A space or lower-case t may separate date and time, and a trailing blank is accepted.
// Fractions are written in groups of three digits, so .5 comes back as .500 and a whole second has
// none.
TEST(CronTimestamps, ReadLenientlyAndWriteBackInUtcWithTheFewestFractionDigits) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"},
      {"2026-03-01T08:00:00.5Z", "2026-03-01T08:00:00.500Z"},
      {"2026-03-01T08:00:00.123456Z", "2026-03-01T08:00:00.123456Z"},
      {"2026-03-01T08:00:00.123456789Z", "2026-03-01T08:00:00.123456789Z"},
      {"2026-01-01T09:00:00+08:00", "2026-01-01T01:00:00Z"},
      {"2026-01-01 09:30:00-0130 ", "2026-01-01T11:00:00Z"},
      {"2025-12-31t23:59:59 utc", "2025-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_utc(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(format_utc(*parsed), c.written) << c.text;
  }
  // In turn: no time, no zone, a month 13, text after the zone, and no date at all.
  for (const char* bad :
       {"2026-03-01", "2026-03-01T08:00:00", "2026-13-01T08:00:00Z", "2026-03-01T08:00:00Zx", "soon"})
    EXPECT_FALSE(parse_utc(bad)) << bad;
}

TEST(CronRunRecords, KeysInFieldOrderAndOnlyPresentOnes) {
  CronRunRecord record;
  record.run_id = "r1";
  record.job_id = "j1";
  record.started_at = *parse_utc("2026-03-01T08:00:00Z");
  record.status = RunStatus::Running;
  record.last_heartbeat_at = record.started_at;
  // An empty string is still a present value and is written as "", whereas optional fields that
  // were never set leave no key behind.
  record.session_id = "";
  EXPECT_EQ(record.to_json_line(),
            R"({"runId":"r1","jobId":"j1","startedAt":"2026-03-01T08:00:00Z","status":"running",)"
            R"("lastHeartbeatAt":"2026-03-01T08:00:00Z","sessionId":""})");
  // Reading the line back must give an equal record, so the empty session id may not turn into an
  // absent one.
  EXPECT_EQ(CronRunRecord::from_json(record.to_json_line()), record);
}

TEST(CronRunRecords, ReadingRefusesMissingRepeatedAndUnknownValues) {
  EXPECT_EQ(CronRunRecord::from_json(R"({"jobId":"j","startedAt":"2026-03-01T08:00:00Z","status":"running"})")
                .error(),
            "missing field `runId`");
  // A repeated key is an error; neither the first nor the last value silently wins.
  EXPECT_EQ(
      CronRunRecord::from_json(
          R"({"runId":"a","runId":"b","jobId":"j","startedAt":"2026-03-01T08:00:00Z","status":"running"})")
          .error(),
      "duplicate field `runId`");
  // Status names are matched by case, so "Running" is refused where "running" is read.
  EXPECT_FALSE(CronRunRecord::from_json(
      R"({"runId":"a","jobId":"j","startedAt":"2026-03-01T08:00:00Z","status":"Running"})"));
  // Unknown keys are skipped; null optional values are absent.
  auto read = CronRunRecord::from_json(
      R"({"runId":"a","jobId":"j","startedAt":"2026-03-01T08:00:00Z","status":"failed","x":1,"error":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->error);
}

// The phrase is found inside a longer summary, after other text. Only the status decides what
// happens next: with the same summary, Success becomes Timeout but Failed stays.
TEST(CronRunRecords, ALegacySuccessWithTheCutShortTextReadsAsTimeout) {
  CronRunRecord record;
  record.status = RunStatus::Success;
  record.response_summary = "partial... AI response was cut short after 600s";
  EXPECT_EQ(with_legacy_status_corrected(record).status, RunStatus::Timeout);
  record.status = RunStatus::Failed;
  EXPECT_EQ(with_legacy_status_corrected(record).status, RunStatus::Failed);
}

}  // namespace
}  // namespace keshd::cron::types
