/*
 * Turns a loaded transcript bundle into JSON text and into the answer for an HTTP caller. The data
 * passes from answer_bundle through bundle_text to the to_json overloads, and a serialiser
 * exception becomes an error value on the way, so that callers see a status of 200 or 500.
 */
#include "runtime/pi_rpc/transcript/bundle.hpp"

#include <time.h>

#include <fmt/format.h>

namespace keshd::runtime::pi_rpc::transcript {

std::string rfc3339_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
  auto seconds = static_cast<time_t>(millis / 1000);
  auto fraction = millis % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives seconds 0 and
  // fraction -1, which becomes second -1 and fraction 999, printed as 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

nlohmann::ordered_json to_json(const PiTranscript& transcript) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["workspace_id"] = transcript.workspace_id;
  out["acp_session_id"] = transcript.acp_session_id;
  out["session_file"] = transcript.session_file;
  out["entry_count"] = transcript.entry_count;
  out["skipped_lines"] = transcript.skipped_lines;
  out["entries"] = transcript.entries;
  return out;
}

nlohmann::ordered_json to_json(const PiTranscriptBundle& bundle) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["quorval_session_id"] = bundle.quorval_session_id;
  out["exported_at"] = rfc3339_millis(bundle.exported_at);
  out["source"] = kBundleSource;
  auto transcripts = nlohmann::ordered_json::array();
  for (const PiTranscript& transcript : bundle.transcripts)
    transcripts.push_back(to_json(transcript));
  out["transcripts"] = std::move(transcripts);
  return out;
}

std::expected<std::string, std::string> bundle_text(const PiTranscriptBundle& bundle) {
  try {
    // dump() throws on strings that are not valid UTF-8, so the text is built inside the try
    // block.
    return to_json(bundle).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

BundleAnswer answer_bundle(const PiTranscriptBundle& bundle) {
  auto text = bundle_text(bundle);
  if (!text) return BundleAnswer{500, "text/plain; charset=utf-8", std::move(text.error())};
  return BundleAnswer{200, "application/json", std::move(*text)};
}

}  // namespace keshd::runtime::pi_rpc::transcript
