#pragma once

// A workspace's configured system prompt, made ready for a runtime that has
// just started: the prompt with the skill creation policy appended, and
// whether it already reaches the agent through the workspace's instructions
// file. For a Claude Code agent whose instructions file holds the managed
// block, the block is rewritten with the text (a failed rewrite is ignored)
// and the text counts as delivered in the file. Otherwise a non-empty text
// must be injected into the runtime as standing context with the role
// "system".

#include <filesystem>
#include <string>

#include "quorval/proto/kesh/agent_type.pb.hpp"

namespace keshd::runtime::workspace_runtime {

struct WorkspaceSystemInstructions {
  std::string text;
  bool in_file = false;  // the handle's instructions_in_file flag

  bool needs_injection() const { return !in_file && !text.empty(); }
};

WorkspaceSystemInstructions prepare_workspace_system_instructions(const std::filesystem::path& workspace,
                                                                  kesh::AgentType agent_type);

}  // namespace keshd::runtime::workspace_runtime
