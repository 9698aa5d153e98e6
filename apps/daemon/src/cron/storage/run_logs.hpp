#pragma once

// The run logs of a cron directory: "runs/<jobId>.jsonl", one compact
// CronRunRecord per line, oldest first. A job id that is not a single file
// name component ("", ".", "..", or holding '/' or NUL) has no run log:
// writes skip it and reads find nothing. Lines that do not parse are
// skipped by readers and kept by rewrites. No failure reaches the caller:
// file failures are logged ("cron: …") and the operation carries on.
//
// The callers hold the storage's run-file lock; the start-up pass, run
// before any run starts, is the only one so far.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cron/types/run_record.hpp"

namespace keshd::cron::storage {

std::optional<std::filesystem::path> run_file(const std::filesystem::path& cron_dir, std::string_view job_id);

// Appends one line, creating "runs" and the log when missing.
void append_line(const std::filesystem::path& cron_dir, const types::CronRunRecord& record);

// Replaces the newest line with the record's run id (or appends the record
// when none matches or the log cannot be read), keeping the newest 200 lines.
void update_last_run(const std::filesystem::path& cron_dir, const types::CronRunRecord& record);

// The latest record of every run, over all run logs, whose status (after
// the legacy correction) is running; in no particular order.
std::vector<types::CronRunRecord> get_latest_running_runs(const std::filesystem::path& cron_dir);

}  // namespace keshd::cron::storage
