/*
 * Keeps each job's runs as JSON lines: one path adds a line at the end, another swaps a run's line
 * by rewriting the whole log, and a scan over all logs finds the runs still marked running.
 * update_last_run falls back to append_line when it has nothing to replace. Both writers get their
 * path from run_file, so an unusable job id stops them before they touch the disk. Nothing here
 * locks, and a rewrite puts back what it read earlier, so calls on the same log must not overlap.
 */
#include "cron/storage/run_logs.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cstddef>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::cron::storage {
namespace {

namespace fs = std::filesystem;
using types::CronRunRecord;

constexpr std::string_view kLogTarget = "keshd::cron::storage";
constexpr std::size_t kKeptLines = 200;

std::string path_text(const fs::path& path) {
  return path.string();
}

bool blank(std::string_view line) {
  return text::trim_ascii(line).empty();
}

// The log's lines without their line feeds (a carriage return before one is dropped).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a line feed ends at the end of the text, and a final line feed adds no
    // empty line: "a\nb" and "a\nb\n" both give two lines.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<fs::path> run_file(const fs::path& cron_dir, std::string_view job_id) {
  // The id becomes part of a path: "../x" would give "runs/../x.jsonl", outside "runs", and a
  // system call would read the path only up to a NUL.
  if (job_id.empty() || job_id == "." || job_id == ".." || job_id.find('/') != std::string_view::npos ||
      job_id.find('\0') != std::string_view::npos)
    return std::nullopt;
  return cron_dir / "runs" / (std::string(job_id) + ".jsonl");
}

void append_line(const fs::path& cron_dir, const CronRunRecord& record) {
  const std::optional<fs::path> path = run_file(cron_dir, record.job_id);
  if (!path) return;
  const fs::path runs = cron_dir / "runs";
  std::error_code made;
  fs::create_directories(runs, made);
  // The error code is tested, not the return value, because create_directories also returns false
  // when the directory already exists.
  if (made) {
    log::error(kLogTarget, fmt::format("cron: create runs dir failed: {}", made.message()),
               {{"dir", path_text(runs)}});
    return;
  }
  // O_APPEND puts each write at the current end of the file, so earlier lines are not overwritten.
  auto fd = quorval::fileio::open_fd(*path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) {
    log::error(kLogTarget, fmt::format("cron: open run file failed: {}", fd.error().message()),
               {{"path", path_text(*path)}});
    return;
  }
  if (auto written = quorval::fileio::write_all(fd->get(), record.to_json_line() + "\n"); !written)
    log::error(kLogTarget, fmt::format("cron: write run record failed: {}", written.error().message()),
               {{"path", path_text(*path)}});
}

void update_last_run(const fs::path& cron_dir, const CronRunRecord& record) {
  const std::optional<fs::path> path = run_file(cron_dir, record.job_id);
  if (!path) return;
  auto text = quorval::fileio::read_file(*path);
  // A log that does not exist yet also lands here, and append_line then creates it.
  if (!text) {
    append_line(cron_dir, record);
    return;
  }
  std::vector<std::string> lines;
  for (std::string& line : split_lines(*text))
    if (!blank(line)) lines.push_back(std::move(line));

  bool replaced = false;
  // The search runs from the end because a later line for a run outranks an earlier one, as in
  // get_latest_running_runs. Older lines with the same id stay as they are.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto parsed = CronRunRecord::from_json(*line);
    if (parsed && parsed->run_id == record.run_id) {
      *line = record.to_json_line();
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    append_line(cron_dir, record);
    return;
  }
  // Only a rewrite trims, so appends can take a log past the limit. With 205 lines that are not
  // blank, the first 5 go.
  if (lines.size() > kKeptLines) lines.erase(lines.begin(), lines.end() - kKeptLines);
  std::string joined;
  for (const std::string& line : lines)
    joined += line + "\n";

  fs::path temp = *path;
  // "job.jsonl" becomes "job.jsonl.tmp" in the same directory. Its extension is ".tmp", so the
  // scan for running runs passes over it.
  temp.replace_extension("jsonl.tmp");
  std::error_code ignored;
  fs::remove(temp, ignored);  // an older temporary is replaced
  auto written = quorval::fileio::replace_file(
      *path, joined, quorval::fileio::AtomicOptions{.mode = 0666, .umask_applies = true, .temp_path = temp});
  if (!written)
    log::error(kLogTarget, fmt::format("cron: rewrite run file failed: {}", written.error().message()),
               {{"path", path_text(*path)}});
}

std::vector<CronRunRecord> get_latest_running_runs(const fs::path& cron_dir) {
  std::map<std::string, CronRunRecord> latest;
  std::error_code listed;
  fs::directory_iterator entries(cron_dir / "runs", listed);
  if (listed) return {};
  for (; entries != fs::directory_iterator(); entries.increment(listed)) {
    // A listing error ends the scan, and the runs gathered so far are still returned.
    if (listed) break;
    const fs::directory_entry& entry = *entries;
    if (entry.path().extension() != ".jsonl") continue;
    auto text = quorval::fileio::read_file(entry.path());
    if (!text) continue;
    for (const std::string& line : split_lines(*text)) {
      if (blank(line)) continue;
      auto parsed = CronRunRecord::from_json(line);
      if (!parsed) continue;
      CronRunRecord record = types::with_legacy_status_corrected(std::move(*parsed));
      // The id is copied first because the record itself is moved into the map by the next call.
      std::string run_id = record.run_id;
      // Later lines overwrite earlier ones, so a run with a "running" line followed by a "success"
      // line does not count as running.
      latest.insert_or_assign(std::move(run_id), std::move(record));
    }
  }
  std::vector<CronRunRecord> running;
  for (auto& [run_id, record] : latest)
    if (record.status == types::RunStatus::Running) running.push_back(std::move(record));
  return running;
}

}  // namespace keshd::cron::storage
