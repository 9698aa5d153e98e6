/*
 * Forwards each call to the runtime_env library after turning the workspace path into text with
 * as_text_path, and hands the library's result back unchanged.
 */
#include "workspace/instructions.hpp"

#include "core/text.hpp"
#include "quorval/runtime_env/workspace_instructions.hpp"

namespace keshd::workspace::instructions {
namespace {

namespace library = quorval::runtime_env::workspace_instructions;

// All three entry points pass through here, so loading, syncing and checking use one spelling of
// the same workspace path.
std::filesystem::path as_text_path(const std::filesystem::path& workspace) {
  return std::filesystem::path(text::path_text(workspace));
}

}  // namespace

std::string load_system_prompt(const std::filesystem::path& workspace) {
  return library::load_system_prompt(as_text_path(workspace));
}

std::expected<void, std::string> sync_quorval_claude_md(const std::filesystem::path& workspace,
                                                        std::string_view prompt) {
  return library::sync_quorval_claude_md(as_text_path(workspace), prompt);
}

bool claude_md_block_present_at(const std::filesystem::path& workspace) {
  return library::claude_md_block_present(as_text_path(workspace));
}

}  // namespace keshd::workspace::instructions
