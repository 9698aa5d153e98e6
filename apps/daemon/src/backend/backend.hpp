#pragma once

// Backend: the one interface through which the daemon reaches the team cloud
// service. Callers share one implementation through a std::shared_ptr and may
// call any operation from any task at any time. Immediate operations answer
// at once and never fail; the others are coroutines that complete with their
// value or a BackendError. Arguments are borrowed until the result is
// complete.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.hpp"
#include "backend/interface_records.hpp"
#include "backend/records.hpp"

namespace keshd::backend {

template <class T>
using Pending = boost::asio::awaitable<std::expected<T, BackendError>>;

class Backend {
 public:
  virtual ~Backend() = default;

  // The team's cloud id; empty before onboarding.
  virtual std::string team_id() const = 0;
  // The daemon's own agent actor id; empty before onboarding.
  virtual std::string actor_id() const = 0;

  // The rows the cloud holds for these ids within the backend's team, in the
  // cloud's order; an id the cloud does not know has no row.
  virtual Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_ids(
      std::span<const std::string> workspace_ids) = 0;
  // Every row of the team, all pages, in the cloud's order.
  virtual Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_team(std::string_view team_id) = 0;
  // An agent unknown to the cloud gives its id with both defaults none.
  virtual Pending<AgentDefaults> get_agent_defaults(std::string_view agent_id) = 0;
};

}  // namespace keshd::backend
