#pragma once

// CronRunRecord: one run of one cron job, one line of the job's run log
// (runs/<jobId>.jsonl), rewritten in place as the run goes on. JSON keys in
// field order, compact; "runId", "jobId", "startedAt" and "status" always,
// the others only when present (never null). Reading: a missing required
// key is "missing field `<key>`", a repeated key "duplicate field `<key>`",
// unknown keys are skipped (and lost on rewrite).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cron/types/utc_time.hpp"

namespace keshd::cron::types {

enum class RunStatus { Success, Failed, Timeout, Running, Stale };

std::string_view run_status_text(RunStatus status);
std::optional<RunStatus> run_status_from_text(std::string_view text);

// Written by the start-up pass for a run an earlier process left running.
inline constexpr std::string_view kInterruptedRunError =
    "Cron run was interrupted before completion; open the session to inspect the latest state.";

struct CronRunRecord {
  std::string run_id;
  std::string job_id;
  UtcTime started_at;
  std::optional<UtcTime> finished_at;
  RunStatus status = RunStatus::Running;
  std::optional<UtcTime> last_heartbeat_at;
  std::optional<std::string> session_id;
  std::optional<std::string> response_summary;
  std::optional<std::string> delivery_status;
  std::optional<std::string> error;

  // Older daemons recorded a turn cut short by its time limit as success
  // with this text in the summary or the error.
  bool has_legacy_timeout_cut_short_text() const;

  std::string to_json_line() const;
  static std::expected<CronRunRecord, std::string> from_json(std::string_view text);

  bool operator==(const CronRunRecord&) const = default;
};

// The read-back correction: a success carrying the legacy text reads as timeout.
CronRunRecord with_legacy_status_corrected(CronRunRecord record);

}  // namespace keshd::cron::types
