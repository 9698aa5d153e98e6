#include "workspace/control/local_control_store.hpp"

// Runtime operations of the store, for a daemon without a runtime
// supervisor: with none, nothing runs, so the status is fixed and a reload
// has nothing to stop.

#include "workspace/control/workspace_id.hpp"

namespace keshd::workspace::control {

ControlResult<RuntimeStatus> LocalControlStore::get_runtime_status(std::string_view workspace_id) {
  if (auto workspace = decode_workspace_path(workspace_id); !workspace) {
    return std::unexpected(std::move(workspace.error()));
  }
  return RuntimeStatus{
      .workspace_id = std::string(workspace_id),
      .ready = false,
      .backend = "opencode",
      .current_model = std::nullopt,
      .refresh = RuntimeRefreshDto::clean(),
  };
}

ControlResult<ApplyOutcome> LocalControlStore::reload_runtime(std::string_view workspace_id) {
  if (auto workspace = decode_workspace_path(workspace_id); !workspace) {
    return std::unexpected(std::move(workspace.error()));
  }
  return ApplyOutcome::ReloadRequired;
}

}  // namespace keshd::workspace::control
