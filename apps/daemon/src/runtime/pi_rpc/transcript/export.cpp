/*
 * Collects the session files bound to one collaboration session into a single bundle.
 * export_session filters the bindings, resolve turns each remaining one into a checked path, and
 * load_one parses that file line by line. A failure in resolve only skips the binding, while a
 * failure in load_one ends the export, so a returned bundle holds complete files.
 */
#include "runtime/pi_rpc/transcript/export.hpp"

#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "runtime/pi_rpc/transcript/redact.hpp"

namespace keshd::runtime::pi_rpc::transcript {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPiPrefix = "pi:";

std::unexpected<TranscriptError> fail(TranscriptErrorKind kind) {
  return std::unexpected(TranscriptError{kind});
}

// Drops the empty element that a trailing separator produces, so "/s/" and "/s" give the same
// parts.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path)
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

bool has_parent_component(const fs::path& path) {
  for (const fs::path& part : path)
    if (part == "..") return true;
  return false;
}

// The session file a binding names, checked to lie inside the sessions
// folder.
std::expected<fs::path, TranscriptError> resolve(const config::session_store::SessionBinding& binding,
                                                 const fs::path& sessions_dir) {
  const std::string_view id = binding.acp_session_id;
  if (!id.starts_with(kPiPrefix) || id.size() == kPiPrefix.size())
    return fail(TranscriptErrorKind::NotPiSession);
  const fs::path named(id.substr(kPiPrefix.size()));
  // Must come before the prefix test, which compares components without resolving them: "/s/../x"
  // would pass as lying under "/s".
  if (has_parent_component(named)) return fail(TranscriptErrorKind::OutsideSessionsDir);
  const fs::path resolved = named.is_absolute() ? named : sessions_dir / named;
  if (!path_starts_with(resolved, sessions_dir)) return fail(TranscriptErrorKind::OutsideSessionsDir);
  std::error_code error;
  // Follows links and yields false on an error too, so a missing file, a directory and a path that
  // cannot be queried all end up as MissingFile.
  if (!fs::is_regular_file(resolved, error)) return fail(TranscriptErrorKind::MissingFile);
  // A link inside the folder may lead out of it.
  std::error_code file_error;
  std::error_code dir_error;
  const fs::path real_file = fs::canonical(resolved, file_error);
  const fs::path real_dir = fs::canonical(sessions_dir, dir_error);
  if (!file_error && !dir_error && !path_starts_with(real_file, real_dir))
    return fail(TranscriptErrorKind::OutsideSessionsDir);
  return resolved;
}

std::expected<PiTranscript, TranscriptError> load_one(const config::session_store::SessionBinding& binding,
                                                      const fs::path& path, bool redact) {
  auto content = quorval::fileio::read_text(path);
  if (!content) return std::unexpected(TranscriptError{TranscriptErrorKind::Io, content.error().message()});
  PiTranscript transcript{binding.workspace_id, binding.acp_session_id, text::path_text(path)};
  std::string_view rest = *content;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    const std::size_t feed = rest.find('\n');
    // Without a further line feed `feed` is npos and substr takes all that is left, so a last line
    // needs no terminator. A final line feed leaves `rest` empty and adds no extra line.
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto entry = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Only text that does not parse gets here; a bare scalar such as 42 is valid JSON and is kept
    // as an entry.
    if (entry.is_discarded()) {
      if (line.front() == '{' || line.front() == '[')
        return std::unexpected(TranscriptError{TranscriptErrorKind::InvalidJsonl, {}, number});
      ++transcript.skipped_lines;
      continue;
    }
    transcript.entries.push_back(redact ? redact_value(entry) : std::move(entry));
  }
  transcript.entry_count = transcript.entries.size();
  return transcript;
}

}  // namespace

// Compares whole components rather than characters, so "/a/sessions2" does not count as lying
// under "/a/sessions". Equal paths do match.
bool path_starts_with(const fs::path& path, const fs::path& base) {
  const std::vector<fs::path> path_parts = components(path);
  const std::vector<fs::path> base_parts = components(base);
  if (base_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < base_parts.size(); ++i)
    if (path_parts[i] != base_parts[i]) return false;
  return true;
}

std::expected<PiTranscriptBundle, TranscriptError> export_session(const ExportRequest& request,
                                                                  std::chrono::system_clock::time_point now) {
  PiTranscriptBundle bundle{std::string(request.session_id), now, {}};
  // Matters only when the bundle stays empty: once one transcript has loaded, bindings that lay
  // outside go unreported.
  bool any_outside = false;
  for (const config::session_store::SessionBinding& binding : request.bindings) {
    if (binding.cloud_session_id != request.session_id) continue;
    if (request.workspace_id && !request.workspace_id->empty() &&
        binding.workspace_id != *request.workspace_id)
      continue;
    auto path = resolve(binding, request.sessions_dir);
    if (!path) {
      any_outside = any_outside || path.error().kind == TranscriptErrorKind::OutsideSessionsDir;
      continue;
    }
    auto transcript = load_one(binding, *path, request.redact);
    // Transcripts loaded so far are dropped together with the bundle.
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    bundle.transcripts.push_back(std::move(*transcript));
  }
  if (bundle.transcripts.empty())
    return fail(any_outside ? TranscriptErrorKind::OutsideSessionsDir : TranscriptErrorKind::NotFound);
  return bundle;
}

}  // namespace keshd::runtime::pi_rpc::transcript
