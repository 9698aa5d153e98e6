#pragma once

// The cloud's workspace row as the Backend interface hands it out.

#include <optional>
#include <string>

namespace keshd::backend::records {

// One registered workspace of the team.
struct WorkspaceRow {
  std::string id;
  std::string team_id;
  std::optional<std::string> path;      // the local folder on its device, as registered
  std::optional<std::string> agent_id;  // the agent the workspace belongs to
  bool archived = false;

  bool operator==(const WorkspaceRow&) const = default;
};

}  // namespace keshd::backend::records
