#pragma once

// The session router over the start services: deliveries through the
// server's runtime manager, cursors through the runtime cursor service,
// coalescing, the resume of a session's stored bindings (log label
// "session_live") and the cold start on the seat through the start
// services. plug_session_router also hands the router to the start
// services as their catch-up's routing, so every runtime start, binding
// resume, cold attach and offline restart catches its runtime up.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/server/messaging/session_routing.hpp"
#include "daemon/server/wiring/start_services.hpp"

namespace keshd::daemon::server::wiring {

struct SessionRouterPeers {
  // The support owner while the home is in support mode; none otherwise.
  std::function<std::optional<std::string>()> support_owner = [] { return std::optional<std::string>(); };
  // Posts a system notice into a session; the stored notice's id.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      std::string session_id, std::string text, std::optional<std::string> metadata, std::string reply_to_id)>
      post_system_notice;
};

// The router's neighbours over `start`, which must outlive them.
messaging::SessionRouterDeps session_router_deps(StartServices& start, SessionRouterPeers peers);

// Builds the router and plugs it into `start`'s catch-up; `start` must
// outlive the router and the router every start that follows.
std::unique_ptr<messaging::SessionRouter> plug_session_router(StartServices& start, SessionRouterPeers peers);

// Resumes a runtime for the session from its stored bindings, in store
// order; true once one came up.
boost::asio::awaitable<bool> resume_historical_runtimes_for_session(StartServices& start,
                                                                    std::string session_id);

}  // namespace keshd::daemon::server::wiring
