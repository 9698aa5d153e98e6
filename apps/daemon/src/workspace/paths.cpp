#include "workspace/paths.hpp"

#include "core/text.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::workspace::paths {
namespace {

// Where a path really leads: ".." steps taken and links followed as far as
// the path exists (relative paths from the working directory).
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : real;
}

bool is_root_or_inside_home(const std::filesystem::path& path, const std::filesystem::path& home) {
  return path_rules::equal(path, "/") || path_rules::starts_with(path, home);
}

}  // namespace

bool is_linkable_workspace_path(const Layout& layout, std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return false;
  const std::filesystem::path candidate{std::string(trimmed)};
  // Both as written and as resolved: "x/../.keshd" or a link to the home
  // leads into it as surely as the home's own path does.
  if (is_root_or_inside_home(candidate, layout.home())) return false;
  return !is_root_or_inside_home(resolved(candidate), resolved(layout.home()));
}

std::optional<ListableWorkspace> listable_local_workspace(const Layout& layout,
                                                          const backend::records::WorkspaceRow& row) {
  if (row.archived || !row.path) return std::nullopt;
  const std::string_view trimmed = text::trim(*row.path);
  if (trimmed.empty() || !is_linkable_workspace_path(layout, trimmed)) return std::nullopt;
  const std::filesystem::path path{std::string(trimmed)};
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  const auto last = keshd::workspace::path_rules::file_name(path);
  return ListableWorkspace{path, last ? text::lossy_utf8(*last) : std::string(trimmed)};
}

}  // namespace keshd::workspace::paths
