/*
 * Maps an agent type to its binding text through one switch with a shared fallback.
 */
#include "runtime/context/backend_kind.hpp"

namespace keshd::runtime::context {

std::string_view backend_kind_text(kesh::AgentType type) {
  switch (type) {
    case kesh::AgentType::AGENT_TYPE_CLAUDE_CODE:
      return "claude";
    case kesh::AgentType::AGENT_TYPE_PI:
      return kPiBackendKind;
    case kesh::AgentType::AGENT_TYPE_CURSOR:
      return "cursor";
    case kesh::AgentType::AGENT_TYPE_UNKNOWN:
    case kesh::AgentType::AGENT_TYPE_OPENCODE:
    case kesh::AgentType::AGENT_TYPE_CODEX:
      break;
  }
  // Also reached by a number outside the enumeration, since it matches no case above.
  return "opencode";
}

}  // namespace keshd::runtime::context
