#pragma once

// One provider login as the registry keeps it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/login/records.hpp"

namespace keshd::runtime::pi_rpc::login {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct Login {
  std::string provider_id;
  // The host's "auth_event" payloads in arrival order; never trimmed while
  // the login exists, so every poll cursor stays valid.
  std::vector<JsonValue> events;
  std::optional<PendingPrompt> prompt;
  std::optional<std::string> error;
  std::optional<std::string> refresh_error;
  // Last activity: creation, every poll, every host record of this login,
  // every answer to its prompt.
  MonotonicTime touched_at{};
  std::optional<MonotonicTime> finished_at;
  // The host that runs the login; its records alone change the login, and
  // its exit fails it.
  std::shared_ptr<PiClient> client;
  LoginStatus status = LoginStatus::Running;
};

}  // namespace keshd::runtime::pi_rpc::login
