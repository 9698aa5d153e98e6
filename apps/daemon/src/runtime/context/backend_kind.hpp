#pragma once

// The backend kind text under which sessions of an agent type are bound:
//   Unknown, Opencode, Codex -> "opencode"   ClaudeCode -> "claude"
//   Pi -> "pi"                               Cursor -> "cursor"
// A number that names no agent type counts as Unknown. Hosts are only ever
// started with kind "pi", so only "pi" bindings can ever be resolved.

#include <string_view>

#include "quorval/proto/kesh/agent_type.pb.hpp"

namespace keshd::runtime::context {

inline constexpr std::string_view kPiBackendKind = "pi";

std::string_view backend_kind_text(kesh::AgentType type);

}  // namespace keshd::runtime::context
