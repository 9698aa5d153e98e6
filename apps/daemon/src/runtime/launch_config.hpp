#pragma once

// How the runtime manager launches one agent type. This daemon runs only the
// coding agent "pi"; the table keeps the shape for every agent type.

#include <map>
#include <string>
#include <vector>

#include "quorval/proto/kesh/agent_type.pb.hpp"

namespace keshd::runtime {

struct AgentLaunchConfig {
  std::string command;
  std::vector<std::string> args;
  // The backend type name reported for the agent type: the key of the
  // device model catalog and of actor state ("pi").
  std::string backend_type;

  bool operator==(const AgentLaunchConfig&) const = default;
};

using LaunchConfigs = std::map<kesh::AgentType, AgentLaunchConfig>;

// The configuration of "pi": command and backend type "pi", no arguments.
inline AgentLaunchConfig pi_launch_config() {
  return AgentLaunchConfig{"pi", {}, "pi"};
}

// What the daemon builds its manager with: pi alone.
inline LaunchConfigs default_launch_configs() {
  return {{kesh::AgentType::AGENT_TYPE_PI, pi_launch_config()}};
}

}  // namespace keshd::runtime
