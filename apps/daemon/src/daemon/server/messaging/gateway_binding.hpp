#pragma once

// Whether a collaboration session is bound to a chat gateway conversation:
// such a session starts its runtimes with full access by default. Only the
// cloud knows the binding, so every answer asks it; a failed lookup counts
// as not bound (logged), so a start never fails on it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "backend/backend.hpp"

namespace keshd::daemon::server::messaging {

// False for an empty session id, without asking the cloud.
boost::asio::awaitable<bool> session_has_gateway_binding(std::shared_ptr<backend::Backend> cloud,
                                                         std::string session_id);

}  // namespace keshd::daemon::server::messaging
