#include "workspace/control/local_control_store.hpp"

// Provider operations (placeholder until that area is built).

namespace keshd::workspace::control {
namespace {
WorkspaceControlError not_built() {
  return WorkspaceControlError::io("not built");
}
}  // namespace

ControlResult<std::vector<ProviderInfo>> LocalControlStore::get_providers(std::string_view) {
  return std::unexpected(not_built());
}
ControlResult<ApplyOutcome> LocalControlStore::put_provider_auth(std::string_view, std::string_view,
                                                                 const ProviderAuthRequest&) {
  return std::unexpected(not_built());
}
ControlResult<ApplyOutcome> LocalControlStore::delete_provider_auth(std::string_view, std::string_view) {
  return std::unexpected(not_built());
}

}  // namespace keshd::workspace::control
