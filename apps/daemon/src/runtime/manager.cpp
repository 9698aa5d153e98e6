// The runtime table's construction, registration, agent types and links.

#include "runtime/manager.hpp"

#include <string>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/context/service.hpp"
#include "runtime/local_agent_type.hpp"
#include "runtime/refresh/coordinator.hpp"

namespace keshd::runtime {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::manager";

// A type without a short name is given as its decimal enum value, so a log line still identifies
// it.
std::string agent_type_text(kesh::AgentType agent_type) {
  if (auto name = kesh::short_name(agent_type)) return std::string(*name);
  return std::to_string(static_cast<std::int32_t>(agent_type));
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order listed here.
// model_catalog_path_ is declared last, so the catalog load must compute the default path itself;
// reading the member there would use it before it is constructed.
RuntimeManager::RuntimeManager(const Layout& layout, LaunchConfigs launch_configs,
                               std::shared_ptr<keshd::backend::Backend> cloud_backend,
                               std::unique_ptr<backend::AgentBackend> agent_backend)
    : launch_configs_(std::move(launch_configs)),
      backend_(std::make_shared<backend::SharedAgentBackend>(std::move(agent_backend))),
      model_catalog_(workspace::model_catalog::DeviceModelCatalog::load(
          workspace::model_catalog::DeviceModelCatalog::default_path(layout))),
      cloud_backend_(std::move(cloud_backend)),
      model_catalog_path_(workspace::model_catalog::DeviceModelCatalog::default_path(layout)) {}

std::expected<void, RuntimeHandle> RuntimeManager::register_runtime(RuntimeHandle handle) {
  // Checked before anything is moved or stored, so a refused caller gets its handle back intact
  // and the existing runtime keeps its aggregator.
  if (handle.agent_id.empty() || runtimes_.contains(handle.agent_id))
    return std::unexpected(std::move(handle));
  // Copied because the id keys two maps and the handle, which keeps its own agent_id, is moved
  // away below.
  std::string id = handle.agent_id;
  // Assigning replaces any aggregator left under this id, so a new runtime never inherits an
  // earlier turn.
  aggregators_.insert_or_assign(id, turn_aggregator::TurnAggregator());
  runtimes_.emplace(std::move(id), std::move(handle));
  table_changed_ = true;
  return {};
}

// The id is not checked against the table, and marking it twice has no further effect.
void RuntimeManager::mark_http_owned(std::string_view runtime_id) {
  http_owned_.emplace(runtime_id);
}

bool RuntimeManager::is_http_owned(std::string_view runtime_id) const {
  return http_owned_.contains(runtime_id);
}

AgentLaunchConfig RuntimeManager::launch_config_for(kesh::AgentType agent_type) const {
  const kesh::AgentType effective = resolve_local_agent_type(agent_type);
  if (auto found = launch_configs_.find(effective); found != launch_configs_.end()) return found->second;
  log::error(kLogTarget, "no launch_configs entry for pi; falling back to default pi config",
             {{"agent_type", agent_type_text(effective)}});
  // This second lookup can succeed only when the effective type is not pi; for pi the one above
  // has already missed, and the built-in configuration is returned.
  if (auto pi = launch_configs_.find(kesh::AgentType::AGENT_TYPE_PI); pi != launch_configs_.end())
    return pi->second;
  return pi_launch_config();
}

std::string RuntimeManager::local_backend_type() const {
  return launch_config_for(local_agent_type_).backend_type;
}

void RuntimeManager::attach_refresh_coordinator(
    std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator) {
  // The global gets its copy first, because the move below leaves the parameter null.
  refresh::set_global_coordinator(coordinator);
  refresh_coordinator_ = std::move(coordinator);
}

void RuntimeManager::set_context_service(std::shared_ptr<context::RuntimeContextService> service) {
  context_service_ = std::move(service);
}

void RuntimeManager::register_attached_session_context(kesh::AgentType agent_type,
                                                       const backend::AcpStartupMetadata& metadata,
                                                       std::string_view session_id,
                                                       std::string_view runtime_id) {
  if (!context_service_) return;
  context_service_->register_attached_session(agent_type, metadata.host_generation_id,
                                              metadata.acp_session_id, session_id, runtime_id);
}

std::expected<void, KeshError> RuntimeManager::validate_managed_session_metadata(
    kesh::AgentType agent_type, const backend::AcpStartupMetadata& metadata, std::string_view session_id) {
  // Other agent types pass unchecked, even with all three ids empty.
  if (agent_type != kesh::AgentType::AGENT_TYPE_PI) return {};
  // One missing id is enough to refuse: session "s1" with a host generation but an empty
  // acp_session_id fails, and the message does not say which was absent.
  if (text::is_blank(session_id) || text::is_blank(metadata.host_generation_id) ||
      text::is_blank(metadata.acp_session_id))
    return std::unexpected(KeshError::agent("session context metadata incomplete for managed runtime"));
  return {};
}

}  // namespace keshd::runtime
