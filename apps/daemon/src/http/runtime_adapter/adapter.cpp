/*
 * Keeps what the sessions adapter is built from and reports started runtimes to a supervisor that
 * is supplied after construction. The constructor's members have no setters and are read without a
 * lock, while the supervisor is shared state under supervisor_mutex_. runtime_started fetches it
 * through runtime_supervisor.
 */
#include "http/runtime_adapter/adapter.hpp"

#include <utility>

namespace keshd::http::runtime_adapter {

std::shared_ptr<RuntimeManagerAdapter> RuntimeManagerAdapter::new_with_execution_context_assembler(
    std::shared_ptr<runtime::SharedRuntimeManager> manager, std::size_t event_capacity,
    std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator,
    std::shared_ptr<Assembler> assembler) {
  return std::make_shared<RuntimeManagerAdapter>(std::move(manager), event_capacity,
                                                 std::move(refresh_coordinator), std::move(assembler));
}

RuntimeManagerAdapter::RuntimeManagerAdapter(
    std::shared_ptr<runtime::SharedRuntimeManager> manager, std::size_t event_capacity,
    std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator,
    std::shared_ptr<Assembler> assembler)
    : manager_(std::move(manager)),
      event_capacity_(event_capacity),
      refresh_coordinator_(std::move(refresh_coordinator)),
      assembler_(std::move(assembler)) {}

void RuntimeManagerAdapter::set_runtime_supervisor(
    std::shared_ptr<runtime::supervisor::RuntimeSupervisor> supervisor) {
  const std::lock_guard lock(supervisor_mutex_);
  // A later caller's supervisor is ignored, so one that readers have already seen is not swapped
  // out.
  if (!supervisor_) supervisor_ = std::move(supervisor);
}

std::shared_ptr<runtime::supervisor::RuntimeSupervisor> RuntimeManagerAdapter::runtime_supervisor() const {
  const std::lock_guard lock(supervisor_mutex_);
  return supervisor_;
}

void RuntimeManagerAdapter::runtime_started(const std::string& workspace_id,
                                            const std::string& workspace_path) const {
  // The getter returns a copy of the pointer, so the lock is released before the notification and
  // the supervisor stays alive during it.
  if (auto supervisor = runtime_supervisor()) supervisor->notify_prewarm(workspace_id, workspace_path);
}

}  // namespace keshd::http::runtime_adapter
