/*
 * Finds, reads and clears the session id kept in a workspace's metadata directory. Reading may
 * fall back to the default brand's file, while clearing checks and writes only inside the current
 * brand's directory.
 */
#include "quorval/runtime_env/active_session.hpp"

#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/atomic_write.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "text.hpp"

namespace quorval::runtime_env::active_session {
namespace {

constexpr const char* kFileName = "active-session-id";

}  // namespace

std::filesystem::path active_session_id_write_path(const std::filesystem::path& workspace) {
  return storage_namespace::workspace_meta_write_path_from_env(workspace, kFileName);
}

std::filesystem::path active_session_id_path(const std::filesystem::path& workspace) {
  return storage_namespace::resolve_workspace_meta_path_from_env(workspace, kFileName);
}

std::optional<std::string> read_active_session_id(const std::filesystem::path& workspace) {
  auto content = fileio::read_text(active_session_id_path(workspace));
  if (!content) return std::nullopt;
  std::string_view id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool clear_active_session_id_if_matches(const std::filesystem::path& workspace, std::string_view session_id) {
  const std::string_view wanted = text::trim(session_id);
  // A blank id must stop here, or it would equal the trimmed content of an already cleared file
  // and report a match.
  if (wanted.empty()) return false;
  const std::filesystem::path file = active_session_id_write_path(workspace);
  auto content = fileio::read_text(file);
  if (!content || text::trim(*content) != wanted) return false;
  // Clearing leaves an empty file in place, which read_active_session_id reports as none; a failed
  // write returns false.
  return atomic_write::atomic_write(file, "").has_value();
}

}  // namespace quorval::runtime_env::active_session
