#pragma once

// Keeps a runtime's message cursor in line with its session's history and
// delivers to that runtime alone the messages it missed.
//
// - persist_runtime_cursor: an empty cursor does nothing; otherwise the
//   cursor is lowered (ASCII), set on the runtime, and written to the cloud
//   as this agent's participant cursor of the runtime's session (when it has
//   one). A failed write is logged and not retried.
// - reconcile_runtime_cursor: fetches the whole history and persists the
//   effective cursor whenever there is one; the full list, or none for an
//   unknown runtime, a failed fetch or an empty history.
// - catchup_runtime: reconciles, selects the messages after the cursor
//   (from the reconciled list, else fetched after the cursor) and, when one
//   of them calls for action, routes each in order to this runtime only;
//   only the last unanswered mention carries its mention ids. True when all
//   were delivered; false when there was nothing to do, a fetch failed, or
//   the runtime went away between two deliveries.
//
// The manager lock is taken only for short reads and writes, never across
// a cloud call, a persist or a delivery. The service must outlive every
// operation it has started; none of them reports an error.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/records/stored_message.hpp"
#include "core/sync/async_lock.hpp"
#include "daemon/runtime_cursor/session_routing.hpp"

namespace keshd::backend {
class Backend;
}
namespace keshd::runtime {
class RuntimeManager;
}

namespace keshd::daemon::runtime_cursor {

class RuntimeCursorService {
 public:
  // `agent_id` is this daemon's own actor id.
  RuntimeCursorService(core::sync::AsyncLock manager_lock, runtime::RuntimeManager& manager,
                       std::shared_ptr<backend::Backend> cloud, std::string agent_id, SessionRouting routing);

  boost::asio::awaitable<bool> catchup_runtime(std::string runtime_id);
  boost::asio::awaitable<std::optional<std::vector<backend::records::StoredMessage>>>
  reconcile_runtime_cursor(std::string runtime_id);
  boost::asio::awaitable<void> persist_runtime_cursor(std::string runtime_id, std::string cursor);

 private:
  core::sync::AsyncLock manager_lock_;
  runtime::RuntimeManager& manager_;
  std::shared_ptr<backend::Backend> cloud_;
  std::string agent_id_;
  SessionRouting routing_;
};

}  // namespace keshd::daemon::runtime_cursor
