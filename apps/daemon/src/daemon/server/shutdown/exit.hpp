#pragma once

// The orderly stop of the server's services when the daemon exits, in this
// order: the refresh auto-apply task is aborted; the HTTP API is stopped
// (with its own 2 s grace for open connections); the chat channels are shut
// down ("shutting down channels..." only when some run); every runtime is
// stopped and the agent hosts are ended under the runtime manager's lock;
// the files that tell clients where the daemon is are removed. Never fails;
// a file already gone is fine.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace keshd::runtime {
class SharedRuntimeManager;
}
namespace keshd::runtime::supervisor {
class RefreshAutoApplyTask;
}

namespace keshd::daemon::server::shutdown {

struct ExitServices {
  std::shared_ptr<runtime::supervisor::RefreshAutoApplyTask> refresh_auto_apply_task;  // may be null
  std::function<boost::asio::awaitable<void>()> stop_http;                    // empty: no HTTP API
  std::function<boost::asio::awaitable<void>()> stop_channels;                // empty: no channels
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes;
  // The control socket, the HTTP port file and the HTTP token file.
  std::vector<std::filesystem::path> files_to_remove;
};

boost::asio::awaitable<void> shutdown_for_exit(ExitServices services);

// Removes each file, ignoring every failure.
void remove_quietly(const std::vector<std::filesystem::path>& files);

}  // namespace keshd::daemon::server::shutdown
