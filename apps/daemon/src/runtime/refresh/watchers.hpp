#pragma once

// The refresh watch task: one detached task for the daemon's whole life that
// watches the folders desired_watch_targets names for the registered
// workspaces and records each edit there with the refresh coordinator, as a
// change from the watchers. Edits of one workspace and kind pass once every
// 250 ms at most, and none passes while the coordinator suppresses that
// workspace and kind (the daemon writing there itself). Its watches follow
// the registry every 2 s and at once after each upsert; a folder created in
// between is watched from the next reconcile on, and earlier edits in it are
// not seen. Without a file watcher it logs a warning and ends; the registry
// keeps working.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/refresh/coordinator.hpp"
#include "runtime/refresh/fs_watcher.hpp"
#include "runtime/refresh/watch_registry.hpp"
#include "runtime/refresh/watch_targets.hpp"

namespace keshd::runtime::supervisor {
class RuntimeSupervisor;
}

namespace keshd::runtime::refresh {

// Starts the watch task on `executor` over the supervisor's coordinator and
// answers the registry at once.
std::shared_ptr<RefreshWatchRegistry> start_refresh_watchers(
    const boost::asio::any_io_executor& executor,
    const std::shared_ptr<supervisor::RuntimeSupervisor>& runtime_supervisor,
    std::optional<std::filesystem::path> home_dir, std::vector<WatchedWorkspace> initial = {});

// The same over a coordinator of the caller's.
std::shared_ptr<RefreshWatchRegistry> start_refresh_watchers_for(
    const boost::asio::any_io_executor& executor, std::shared_ptr<RuntimeRefreshCoordinator> coordinator,
    std::optional<std::filesystem::path> home_dir, std::vector<WatchedWorkspace> initial = {});

// Disarms the armed folders no longer wanted and arms the wanted ones not
// yet armed (a failure is retried at the next reconcile). A folder that
// stays wanted keeps the mode it was armed with.
void reconcile_watches(FsWatcher& watcher, const WatchMap& wanted, std::set<std::filesystem::path>& armed);

}  // namespace keshd::runtime::refresh
