#pragma once

// The runtimes of a collaboration session that receive its messages. The
// runtime manager keeps a session's runtime under the session id, so the
// answer is [session id] when that runtime exists and empty otherwise (the
// router may then start one on the agent's seat). Reads only; never fails.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/sync/async_lock.hpp"

namespace keshd::runtime {
class RuntimeManager;
}

namespace keshd::daemon::server::runtime_lifecycle {

// `manager` must outlive the call; it is read under `manager_lock`.
boost::asio::awaitable<std::vector<std::string>> coalesce_session_runtimes(core::sync::AsyncLock manager_lock,
                                                                           runtime::RuntimeManager& manager,
                                                                           std::string session_id);

}  // namespace keshd::daemon::server::runtime_lifecycle
