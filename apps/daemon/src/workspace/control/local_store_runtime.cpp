#include "workspace/control/local_control_store.hpp"

// Runtime operations (placeholder until that area is built).

namespace keshd::workspace::control {
namespace {
WorkspaceControlError not_built() {
  return WorkspaceControlError::io("not built");
}
}  // namespace

ControlResult<RuntimeStatus> LocalControlStore::get_runtime_status(std::string_view) {
  return std::unexpected(not_built());
}
ControlResult<ApplyOutcome> LocalControlStore::reload_runtime(std::string_view) {
  return std::unexpected(not_built());
}

}  // namespace keshd::workspace::control
