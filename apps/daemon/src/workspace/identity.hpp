#pragma once

// WorkspaceIdentity: the workspace a runtime works in. Kept apart from the
// resolver so that values which carry an identity (a runtime's execution
// context) need not pull in the resolver's coroutine headers.

#include <filesystem>
#include <optional>
#include <string>

namespace keshd::workspace::resolver {

struct WorkspaceIdentity {
  std::string workspace_id;
  std::filesystem::path root;  // the trimmed root text as registered, not the canonical path
  std::optional<std::string> team_id;

  bool operator==(const WorkspaceIdentity&) const = default;
};

}  // namespace keshd::workspace::resolver
