#pragma once

// Per-runtime records the runtime manager keeps beside the handles: the
// model id last recorded for a runtime and the slash commands its agent
// reported. Both are keyed by runtime id and go with the runtime.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/proto/kesh/agent_event.pb.hpp"

namespace keshd::runtime {

class PerAgentRuntimeState {
 public:
  // The recorded model id, or none.
  std::optional<std::string> model(std::string_view runtime_id) const;
  // The recorded model id, or an empty text.
  std::string model_or_default(std::string_view runtime_id) const;
  // Drops both records of the runtime.
  void remove(std::string_view runtime_id);

  std::map<std::string, std::string, std::less<>> models;
  std::map<std::string, std::vector<kesh::AcpAvailableCommand>, std::less<>> available_commands;
};

}  // namespace keshd::runtime
