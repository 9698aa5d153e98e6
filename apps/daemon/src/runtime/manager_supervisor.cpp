// What the runtime supervisor asks of the runtime table when it reloads a
// workspace or refreshes its agent hosts.

#include <array>

#include "core/log.hpp"
#include "runtime/manager.hpp"

namespace keshd::runtime {
namespace {

// Finds the runtimes that belong to a workspace and asks the shared agent backend to invalidate or
// evict its hosts. The lookups only read the runtime table, while the host requests work under the
// backend lock and leave the table alone. When that lock cannot be acquired, a request ends
// without effect.
constexpr std::string_view kLogTarget = "keshd::runtime::manager";

}  // namespace

std::vector<std::string> RuntimeManager::workspace_runtime_ids(std::string_view workspace_ref,
                                                               std::string_view workspace_id) const {
  std::vector<std::string> ids;
  for (const auto& [id, handle] : runtimes_)
    if (workspace_runtime_matches(handle, workspace_ref, workspace_id)) ids.push_back(id);
  return ids;
}

// Idle takes both an IDLE status and an event receiver that is in the handle; a runtime whose turn
// is checked out is left out even if its status says IDLE.
std::vector<std::string> RuntimeManager::idle_workspace_runtime_ids(std::string_view workspace_ref,
                                                                    std::string_view workspace_id) const {
  std::vector<std::string> ids;
  for (const auto& [id, handle] : runtimes_)
    if (workspace_runtime_matches(handle, workspace_ref, workspace_id) &&
        handle.status == kesh::AgentStatus::AGENT_STATUS_IDLE && handle.event_rx)
      ids.push_back(id);
  return ids;
}

boost::asio::awaitable<void> RuntimeManager::request_workspace_host_refresh(std::string workspace_id) {
  // The local pointer keeps the backend alive while this coroutine waits for the lock and uses it.
  std::shared_ptr<backend::SharedAgentBackend> shared = backend_;
  auto locked = co_await shared->lock();
  if (!locked) co_return;
  const IsolationDomainKey domain = IsolationDomainKey::workspace(std::move(workspace_id));
  (void)(*locked)->invalidate_workspace_host(domain);
}

boost::asio::awaitable<void> RuntimeManager::request_all_workspace_host_refreshes() {
  std::shared_ptr<backend::SharedAgentBackend> shared = backend_;
  auto locked = co_await shared->lock();
  if (!locked) co_return;
  (void)(*locked)->invalidate_all_workspace_hosts();
}

// Returns the number of hosts evicted, which is 0 when the lock cannot be acquired.
boost::asio::awaitable<std::size_t> RuntimeManager::evict_agent_hosts_after_provider_auth_change() {
  std::shared_ptr<backend::SharedAgentBackend> shared = backend_;
  auto locked = co_await shared->lock();
  if (!locked) co_return 0;
  // Limits the eviction to pi hosts; those of other agent types keep running.
  const std::array<kesh::AgentType, 1> types{kesh::AgentType::AGENT_TYPE_PI};
  const std::size_t removed = (*locked)->evict_agent_types(types);
  if (removed > 0)
    log::info(kLogTarget, "evicted ACP hosts so new sessions pick up provider auth",
              {{"removed", std::to_string(removed)}});
  co_return removed;
}

}  // namespace keshd::runtime
