/*
 * Converts run records to single JSON lines and back, and statuses to and from their text. Reading
 * parses the text while watching for repeated keys, checks the overall shape, then takes the
 * required fields and after them the optional ones; the first failure is returned as text and no
 * partial record gets out. The legacy correction is a separate step: from_json gives the status as
 * written, and a caller that wants it corrected passes the record through
 * with_legacy_status_corrected.
 */
#include "cron/types/run_record.hpp"

#include <fmt/format.h>
#include <array>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace keshd::cron::types {
namespace {

using Json = nlohmann::ordered_json;

// Searched for as a substring, case-sensitive, so other text may stand before or after it.
constexpr std::string_view kLegacyCutShort = "AI response was cut short after";

struct Parsed {
  Json value;
  // The first repeated key, or empty when there is none.
  std::optional<std::string> duplicate;
};

// Parses and notes the first key repeated within one object.
Parsed parse_noting_duplicates(std::string_view text) {
  Parsed parsed;
  // One key set per open object, pushed at its start and popped at its end, so the last set
  // belongs to the object being read.
  std::vector<std::set<std::string>> seen;
  auto note = [&](int depth, Json::parse_event_t event, Json& parsed_value) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    // Depth 1 means a key of the outermost object; repeats inside nested objects are not noted.
    // For {"a":1,"a":2} the second insert of "a" fails and "a" is recorded. This has to happen
    // during the parse, since the finished value holds each key only once.
    if (event == Json::parse_event_t::key && depth == 1 && !seen.empty() && !parsed.duplicate) {
      std::string key = parsed_value.get<std::string>();
      if (!seen.back().insert(key).second) parsed.duplicate = std::move(key);
    }
    // Returning true keeps the element in the result; false would drop it.
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, which from_json tests before
  // anything else.
  parsed.value = Json::parse(text, note, /*allow_exceptions=*/false);
  return parsed;
}

std::expected<std::string, std::string> required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // A null counts as present here, so it fails as a wrong type and not as a missing field.
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

// The result has two layers: the outer one fails on a wrong type, the inner one is empty when the
// key is missing or null.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional(it->get<std::string>());
}

std::expected<std::optional<UtcTime>, std::string> optional_time(const Json& object, const char* key) {
  auto text = optional_text(object, key);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only a missing or null key means no time. An empty string goes on to parse_utc and fails there
  // with "premature end of input".
  if (!*text) return std::optional<UtcTime>();
  auto time = parse_utc(**text);
  if (!time) return std::unexpected(std::move(time.error()));
  return std::optional(*time);
}

}  // namespace

std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::Success:
      return "success";
    case RunStatus::Failed:
      return "failed";
    case RunStatus::Timeout:
      return "timeout";
    case RunStatus::Running:
      return "running";
    case RunStatus::Stale:
      return "stale";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

// Compares against run_status_text, so both directions share one spelling; the match is exact, and
// "Running" is not accepted. A new status must be added to this list too, or its lines could be
// written but not read back.
std::optional<RunStatus> run_status_from_text(std::string_view text) {
  for (RunStatus status :
       {RunStatus::Success, RunStatus::Failed, RunStatus::Timeout, RunStatus::Running, RunStatus::Stale})
    if (run_status_text(status) == text) return status;
  return std::nullopt;
}

bool CronRunRecord::has_legacy_timeout_cut_short_text() const {
  return (response_summary && response_summary->find(kLegacyCutShort) != std::string::npos) ||
         (error && error->find(kLegacyCutShort) != std::string::npos);
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// in the log. The compact dump escapes line feeds inside strings, which keeps a record on a single
// line as the log format needs.
std::string CronRunRecord::to_json_line() const {
  Json out = Json::object();
  out["runId"] = run_id;
  out["jobId"] = job_id;
  out["startedAt"] = format_utc(started_at);
  if (finished_at) out["finishedAt"] = format_utc(*finished_at);
  out["status"] = run_status_text(status);
  if (last_heartbeat_at) out["lastHeartbeatAt"] = format_utc(*last_heartbeat_at);
  if (session_id) out["sessionId"] = *session_id;
  if (response_summary) out["responseSummary"] = *response_summary;
  if (delivery_status) out["deliveryStatus"] = *delivery_status;
  if (error) out["error"] = *error;
  // An agent's summary may hold broken UTF-8; it is replaced, not lost.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<CronRunRecord, std::string> CronRunRecord::from_json(std::string_view text) {
  Parsed parsed = parse_noting_duplicates(text);
  if (parsed.value.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!parsed.value.is_object())
    return std::unexpected(std::string("invalid type, expected struct CronRunRecord"));
  // Checked ahead of the fields, so a repeated key is reported even when a required one is
  // missing, and a repeated unknown key also refuses the line.
  if (parsed.duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *parsed.duplicate));
  const Json& object = parsed.value;

  CronRunRecord record;
  auto run_id = required_text(object, "runId");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  auto job_id = required_text(object, "jobId");
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  auto started = required_text(object, "startedAt");
  if (!started) return std::unexpected(std::move(started.error()));
  auto started_at = parse_utc(*started);
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto status_text = required_text(object, "status");
  if (!status_text) return std::unexpected(std::move(status_text.error()));
  auto status = run_status_from_text(*status_text);
  if (!status) return std::unexpected(fmt::format("unknown variant `{}`", *status_text));

  record.run_id = std::move(*run_id);
  record.job_id = std::move(*job_id);
  record.started_at = *started_at;
  record.status = *status;
  auto finished = optional_time(object, "finishedAt");
  if (!finished) return std::unexpected(std::move(finished.error()));
  record.finished_at = *finished;
  auto heartbeat = optional_time(object, "lastHeartbeatAt");
  if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));
  record.last_heartbeat_at = *heartbeat;
  // Pairs each key with the member it fills. The pointers aim into the local record, so the table
  // must not be used after the function returns.
  const std::array<std::pair<const char*, std::optional<std::string>*>, 4> texts{{
      {"sessionId", &record.session_id},
      {"responseSummary", &record.response_summary},
      {"deliveryStatus", &record.delivery_status},
      {"error", &record.error},
  }};
  for (const auto& [key, field] : texts) {
    auto value = optional_text(object, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  return record;
}

// Only a success is changed; a running or failed record keeps its status even when it carries the
// text.
CronRunRecord with_legacy_status_corrected(CronRunRecord record) {
  if (record.status == RunStatus::Success && record.has_legacy_timeout_cut_short_text())
    record.status = RunStatus::Timeout;
  return record;
}

}  // namespace keshd::cron::types
