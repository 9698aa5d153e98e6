#pragma once

// RuntimeManagerAdapter: the sessions adapter between the HTTP sessions and
// the daemon's runtime manager. The daemon server's run routine builds it
// once, gives it the runtime supervisor at once, and keeps it for the HTTP
// state.
//
// So far it holds what it is built from and tells the supervisor of each
// runtime it starts: after a start for a workspace it posts (workspace id,
// workspace path) to the supervisor's prewarm notifier without waiting (a
// full or closed queue only loses the prewarm; before the supervisor is set
// nothing is posted).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/refresh/coordinator.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/supervisor/supervisor.hpp"

namespace keshd::daemon::runtime_env {
class RuntimeExecutionContextAssembler;
}  // namespace keshd::daemon::runtime_env

namespace keshd::http::runtime_adapter {

class RuntimeManagerAdapter {
 public:
  using Assembler = daemon::runtime_env::RuntimeExecutionContextAssembler;

  static std::shared_ptr<RuntimeManagerAdapter> new_with_execution_context_assembler(
      std::shared_ptr<runtime::SharedRuntimeManager> manager, std::size_t event_capacity,
      std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator,
      std::shared_ptr<Assembler> assembler);

  RuntimeManagerAdapter(std::shared_ptr<runtime::SharedRuntimeManager> manager, std::size_t event_capacity,
                        std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator,
                        std::shared_ptr<Assembler> assembler);
  RuntimeManagerAdapter(const RuntimeManagerAdapter&) = delete;
  RuntimeManagerAdapter& operator=(const RuntimeManagerAdapter&) = delete;

  // Set once: a second call keeps the first supervisor and drops this one.
  void set_runtime_supervisor(std::shared_ptr<runtime::supervisor::RuntimeSupervisor> supervisor);
  std::shared_ptr<runtime::supervisor::RuntimeSupervisor> runtime_supervisor() const;

  const std::shared_ptr<runtime::SharedRuntimeManager>& manager() const { return manager_; }
  std::size_t event_capacity() const { return event_capacity_; }
  const std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator>& refresh_coordinator() const {
    return refresh_coordinator_;
  }
  const std::shared_ptr<Assembler>& assembler() const { return assembler_; }

  // The last step of a runtime start for a workspace.
  void runtime_started(const std::string& workspace_id, const std::string& workspace_path) const;

 private:
  std::shared_ptr<runtime::SharedRuntimeManager> manager_;
  std::size_t event_capacity_;
  std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator_;
  std::shared_ptr<Assembler> assembler_;
  mutable std::mutex supervisor_mutex_;
  std::shared_ptr<runtime::supervisor::RuntimeSupervisor> supervisor_;  // under supervisor_mutex_
};

}  // namespace keshd::http::runtime_adapter
