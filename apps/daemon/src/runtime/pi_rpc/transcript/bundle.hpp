#pragma once

// The transcript export bundle and its JSON form. Members are written in the
// order declared here; timestamps are UTC RFC 3339 with milliseconds
// ("2025-01-02T03:04:05.678Z").

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keshd::runtime::pi_rpc::transcript {

// One agent session file, read line by line.
struct PiTranscript {
  std::string workspace_id;
  std::string acp_session_id;  // whole, with its "pi:" prefix
  std::string session_file;    // as resolved, shown as (lossy) UTF-8
  std::size_t entry_count = 0;
  std::size_t skipped_lines = 0;  // stray text that is not JSON
  std::vector<nlohmann::ordered_json> entries;
};

struct PiTranscriptBundle {
  std::string quorval_session_id;
  std::chrono::system_clock::time_point exported_at;
  std::vector<PiTranscript> transcripts;
};

inline constexpr const char* kBundleSource = "pi_jsonl";

std::string rfc3339_millis(std::chrono::system_clock::time_point time);

nlohmann::ordered_json to_json(const PiTranscript& transcript);
nlohmann::ordered_json to_json(const PiTranscriptBundle& bundle);

// The compact JSON text, or the serialiser's message when it fails.
std::expected<std::string, std::string> bundle_text(const PiTranscriptBundle& bundle);

// How the transcript endpoint answers a bundle: 200 with the JSON text, or
// 500 with the serialiser's message as plain text.
struct BundleAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};
BundleAnswer answer_bundle(const PiTranscriptBundle& bundle);

}  // namespace keshd::runtime::pi_rpc::transcript
