#pragma once

// Cold start on a seat: when a message mentions this daemon's agent and the
// session has no runtime here, start one in the agent's seat (its workspace
// in the session). Every failure becomes a SeatStart whose undelivered
// notice tells the session why the mention was not handled; nothing here
// fails towards the router.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/sync/async_lock.hpp"
#include "daemon/server/runtime_lifecycle/start_error.hpp"

namespace keshd::backend {
class Backend;
}
namespace keshd::runtime {
class RuntimeManager;
}

namespace keshd::daemon::server::runtime_lifecycle {

struct SeatStart {
  struct Started {
    bool operator==(const Started&) const = default;
  };
  // The seat has no workspace.
  struct NoWorkspace {
    bool operator==(const NoWorkspace&) const = default;
  };
  // The seat's workspace is not a directory on this machine.
  struct NotOnThisDevice {
    bool operator==(const NotOnThisDevice&) const = default;
  };
  // The seat lookup or the start failed; the error text.
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Started, NoWorkspace, NotOnThisDevice, Failed> outcome;

  // What the session is told when the mention was not delivered; none after Started.
  std::optional<std::string> undelivered_notice() const;

  bool operator==(const SeatStart&) const = default;
};

// What a runtime start is asked for (the fields a cold start sets).
struct ApplyStartRuntimeRequest {
  std::optional<std::string> model;
  std::optional<std::string> fork_from_session_id;
  std::string workspace_id;
  std::string worktree;
  std::string session_id;
  std::string initial_prompt;
  std::string permission_mode;
  std::string device_permission_default;
  std::int32_t agent_type = 0;
  bool reset_backend_binding = false;
  bool remember_permission = false;
};

struct ColdStartNeighbours {
  // The root path of a workspace id, or the resolution's error text.
  std::function<boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>(
      std::string workspace_id)>
      resolve_workspace;
  // The runtime start.
  std::function<boost::asio::awaitable<StartRuntimeResult>(ApplyStartRuntimeRequest)> apply_start_runtime;
};

// `manager` is read under `manager_lock` for its agent type only.
boost::asio::awaitable<SeatStart> cold_start_runtime_on_seat(core::sync::AsyncLock manager_lock,
                                                             runtime::RuntimeManager& manager,
                                                             std::shared_ptr<backend::Backend> cloud,
                                                             ColdStartNeighbours neighbours,
                                                             std::string session_id);

}  // namespace keshd::daemon::server::runtime_lifecycle
