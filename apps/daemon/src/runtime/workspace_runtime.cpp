#include "runtime/workspace_runtime.hpp"

#include "workspace/instructions.hpp"
#include "workspace/skill_creation_policy.hpp"

namespace keshd::runtime::workspace_runtime {

WorkspaceSystemInstructions prepare_workspace_system_instructions(const std::filesystem::path& workspace,
                                                                  kesh::AgentType agent_type) {
  namespace instructions = workspace::instructions;
  WorkspaceSystemInstructions out;
  out.text =
      workspace::skill_creation_policy::append_policy_to_prompt(instructions::load_system_prompt(workspace));
  const bool block_present = instructions::claude_md_block_present_at(workspace);
  if (agent_type == kesh::AgentType::AGENT_TYPE_CLAUDE_CODE && block_present) {
    // The file is how this agent reads it; a failed rewrite keeps the earlier
    // block, and the text is still not injected a second time.
    (void)instructions::sync_quorval_claude_md(workspace, out.text);
    out.in_file = true;
  }
  return out;
}

}  // namespace keshd::runtime::workspace_runtime
