#pragma once

// Whether the daemon's agent types were advertised to the cloud: written by
// the daemon's advertisement task, shown by the HTTP API under the key
// "agent_types_advertise".

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace keshd::http::state {

struct AgentTypesAdvertise {
  bool advertised = false;
  std::optional<std::string> last_error;

  bool operator==(const AgentTypesAdvertise&) const = default;
};

// The state behind its blocking mutex, held only for an assignment or a copy.
class SharedAgentTypesAdvertise {
 public:
  AgentTypesAdvertise get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set(AgentTypesAdvertise state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable std::mutex mutex_;
  AgentTypesAdvertise state_;
};

}  // namespace keshd::http::state
