#pragma once

// Which paths may serve as a workspace of this device, and which cloud
// workspace rows name a local workspace worth listing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records/workspace.hpp"
#include "core/layout.hpp"

namespace keshd::workspace::paths {

// A workspace of this device as lists show it: its trimmed local path and
// the name of its last component.
struct ListableWorkspace {
  std::filesystem::path path;
  std::string name;

  bool operator==(const ListableWorkspace&) const = default;
};

// False for a blank text, the file-system root and the layout's daemon home
// or any path inside it; true for every other path, existing or not,
// relative or not.
bool is_linkable_workspace_path(const Layout& layout, std::string_view path);

// The row's local workspace, when the row is not archived and its trimmed
// path is linkable and an existing directory.
std::optional<ListableWorkspace> listable_local_workspace(const Layout& layout,
                                                          const backend::records::WorkspaceRow& row);

}  // namespace keshd::workspace::paths
