#pragma once

// OfflineRestartPlanner: finds the team's regular cloud sessions in which a
// member mentioned this daemon's agent while it was offline and the agent has
// not answered since, and plans a runtime start for each.
//
// Every cloud failure is logged and only narrows the result: a failed page
// ends the listing with the rows read so far; a failed cursor or message
// fetch drops that session; a failed workspace lookup leaves the workspace
// empty; a failed participants fetch leaves the fork out; a failed chat
// binding lookup counts as not bound. A session that already has a runtime,
// or that is bound to a chat (its gateway answers it), gets no plan. The
// runtime manager's lock is held only around each running-runtime check.
// Without a team id nothing is listed and nothing is planned.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "daemon/server/offline_restart/plan.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::offline_restart {

// Sessions asked for per listing page.
inline constexpr std::uint32_t kSessionPageSize = 50;
// Sessions planned at the same time.
inline constexpr std::size_t kMaxPlansInFlight = 8;

class OfflineRestartPlanner {
 public:
  OfflineRestartPlanner(std::string actor_id, std::optional<std::string> team_id,
                        std::shared_ptr<backend::Backend> backend,
                        std::shared_ptr<runtime::SharedRuntimeManager> runtime_manager);

  // The plans of the team's sessions in the order of the session list; at
  // most kMaxPlansInFlight sessions are planned at once.
  boost::asio::awaitable<std::vector<OfflineRestartPlan>> plan_since() const;

  // The plan of one session, when it needs one.
  boost::asio::awaitable<std::optional<OfflineRestartPlan>> plan_session(std::string session_id) const;

  // The ids of the team's regular sessions, page after page.
  boost::asio::awaitable<std::vector<std::string>> list_all_actor_session_ids() const;

 private:
  boost::asio::awaitable<bool> has_runtime(const std::string& session_id) const;
  boost::asio::awaitable<bool> is_chat_bound(const std::string& session_id) const;

  std::string actor_id_;
  std::optional<std::string> team_id_;
  std::shared_ptr<backend::Backend> backend_;
  std::shared_ptr<runtime::SharedRuntimeManager> runtime_manager_;
};

}  // namespace keshd::daemon::server::offline_restart
