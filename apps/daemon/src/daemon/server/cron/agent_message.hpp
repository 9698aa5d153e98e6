#pragma once

// The finished cron turn's recording step over the daemon's session
// manager: the reply becomes an agent reply (kind 7) from the daemon's actor
// in the collaboration session, published live and stored with the cloud.

#include <functional>
#include <memory>

#include "backend/backend.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/server/cron/finalize.hpp"

namespace keshd::daemon::server::cron {

// `sessions` is read at each call; a manager gone by then counts as a
// failed cloud store.
EmitAgentMessage session_agent_message(std::function<collab::SessionManager*()> sessions,
                                       std::shared_ptr<keshd::backend::Backend> backend);

}  // namespace keshd::daemon::server::cron
