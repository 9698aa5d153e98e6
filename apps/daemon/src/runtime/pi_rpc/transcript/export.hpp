#pragma once

// Exporting a collaboration session's agent transcripts: the session files
// of every agent session bound to it (acp_session_id "pi:<path>", the path
// absolute or relative to the sessions folder) read as JSON lines into one
// bundle.
//
// Contract:
// - Bindings of another session or workspace (an empty filter selects all),
//   not of this agent, or whose file is not a regular file are skipped.
// - A path with a ".." component, or outside the sessions folder (component
//   by component, and again with links resolved), is skipped as outside.
// - Blank lines are passed over and counted; a line that is not JSON is
//   counted in skipped_lines unless it starts with "{" or "[", which fails
//   the whole export (InvalidJsonl with its 1-based number), as does a file
//   that cannot be read or is not UTF-8 (Io). Nothing partial is returned.
// - No transcript at all: OutsideSessionsDir when a binding was outside,
//   else NotFound.
// - With `redact`, every entry goes through redact_value (redact.hpp).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "config/session_store.hpp"
#include "runtime/pi_rpc/transcript/bundle.hpp"
#include "runtime/pi_rpc/transcript/error.hpp"

namespace keshd::runtime::pi_rpc::transcript {

struct ExportRequest {
  std::string_view session_id;
  std::span<const config::session_store::SessionBinding> bindings;
  std::optional<std::string_view> workspace_id;
  std::filesystem::path sessions_dir;
  bool redact = true;
};

std::expected<PiTranscriptBundle, TranscriptError> export_session(
    const ExportRequest& request,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True when the components of `base` lead the components of `path`; repeated
// separators and "." components do not count.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace keshd::runtime::pi_rpc::transcript
