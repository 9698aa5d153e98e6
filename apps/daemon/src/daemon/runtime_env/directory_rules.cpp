/*
 * Answers the path questions of runtime assembly: whether two paths are one folder, whether a path
 * is a gateway scratch folder, whether a worktree is usable and whether a running runtime fits a
 * request. Filesystem queries take an error code, so a missing folder leads to an ordinary answer
 * instead of a filesystem exception.
 */
#include "daemon/runtime_env/directory_rules.hpp"

#include <cctype>
#include <optional>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::daemon::runtime_env {
namespace {

namespace fs = std::filesystem;
namespace path_rules = workspace::path_rules;

constexpr std::string_view kScratchPrefix = "keshd-gateway-";
constexpr std::size_t kScratchHexDigits = 8;

bool equal_as_directories(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || path_rules::equal(a, b);
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// The length must match exactly, 14 prefix bytes plus 8 digits: "keshd-gateway-0a1B2c3D" passes in
// either letter case, while a ninth digit fails.
bool is_scratch_name(std::string_view name) {
  if (name.size() != kScratchPrefix.size() + kScratchHexDigits || !name.starts_with(kScratchPrefix))
    return false;
  // Hexadecimal digits are ASCII, so a name that passes is valid UTF-8.
  for (const char c : name.substr(kScratchPrefix.size()))
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

}  // namespace

bool same_directory(const fs::path& a, const fs::path& b) {
  const std::optional<fs::path> canonical_a = canonical_or_none(a);
  const std::optional<fs::path> canonical_b = canonical_or_none(b);
  // Canonical forms are used only as a pair; if either path cannot be resolved, both are compared
  // as written, since a resolved path and an unresolved one could differ merely through a link.
  if (canonical_a && canonical_b) return equal_as_directories(*canonical_a, *canonical_b);
  return equal_as_directories(a, b);
}

bool is_daemon_gateway_scratch_directory(const fs::path& path) {
  std::vector<std::string> parts = path_rules::components(path);
  if (parts.empty() || !is_scratch_name(parts.back())) return false;
  parts.pop_back();
  // The whole remaining path must equal the temporary directory, so a scratch name nested one
  // folder deeper is refused.
  if (parts == path_rules::components("/tmp")) return true;
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  return !error && parts == path_rules::components(temp);
}

std::expected<std::string, std::string> path_bearing_worktree(std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  std::error_code error;
  if (trimmed.empty() || !fs::is_directory(fs::path(trimmed), error))
    return std::unexpected(std::string(kWorkspacePathUnavailable));
  return std::string(trimmed);
}

bool same_runtime_workspace(std::string_view running_worktree, std::string_view running_workspace_id,
                            std::string_view requested_worktree, std::string_view requested_workspace_id) {
  if (running_workspace_id == requested_workspace_id) return true;
  // A shared worktree counts only when one side has no id: "/p" without an id matches "/p" with
  // "w1", but "/p" with "w1" does not match "/p" with "w2".
  return !running_worktree.empty() && running_worktree == requested_worktree &&
         (running_workspace_id.empty() || requested_workspace_id.empty());
}

}  // namespace keshd::daemon::runtime_env
