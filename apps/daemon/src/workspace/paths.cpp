#include "workspace/paths.hpp"

#include "core/text.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::workspace::paths {

bool is_linkable_workspace_path(const Layout& layout, std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return false;
  const std::filesystem::path candidate{std::string(trimmed)};
  if (keshd::workspace::path_rules::equal(candidate, "/")) return false;
  return !keshd::workspace::path_rules::starts_with(candidate, layout.home());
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
