#pragma once

// The older active-session file of a workspace (<ws>/.<brand>/active-session-id),
// which names one session. It is read as a fallback and cleared when that
// session's runtime shuts down; nothing here writes a session id into it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::runtime_env::active_session {

std::filesystem::path active_session_id_write_path(const std::filesystem::path& workspace);
// The file to read, with the default brand's file as a fallback.
std::filesystem::path active_session_id_path(const std::filesystem::path& workspace);

// The trimmed session id; none when the file is absent or blank.
std::optional<std::string> read_active_session_id(const std::filesystem::path& workspace);

// Empties the file when it names `session_id` (both trimmed); true when it did.
bool clear_active_session_id_if_matches(const std::filesystem::path& workspace, std::string_view session_id);

}  // namespace quorval::runtime_env::active_session
