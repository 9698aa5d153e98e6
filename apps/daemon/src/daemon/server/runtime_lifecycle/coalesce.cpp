#include "daemon/server/runtime_lifecycle/coalesce.hpp"

#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutine below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {

boost::asio::awaitable<std::vector<std::string>> coalesce_session_runtimes(core::sync::AsyncLock manager_lock,
                                                                           runtime::RuntimeManager& manager,
                                                                           std::string session_id) {
  auto guard = co_await manager_lock.lock();
  if (!guard) co_return std::vector<std::string>{};
  co_return manager.runtime_ids_for_session(session_id);
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
