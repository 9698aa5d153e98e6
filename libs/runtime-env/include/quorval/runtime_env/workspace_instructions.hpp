#pragma once

// The team's system prompt of a workspace, mirrored into the agent's
// instructions file (<ws>/.<brand>/instructions/CLAUDE.md) inside a block
// fenced by two marker comments. Text outside the block is kept.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorval::runtime_env::workspace_instructions {

inline constexpr std::string_view kStartMarker = "<!-- quorval:system-prompt v1 -->";
inline constexpr std::string_view kEndMarker = "<!-- /quorval:system-prompt -->";

std::filesystem::path instructions_path(const std::filesystem::path& workspace);

// "systemPrompt" of the workspace configuration, trimmed; empty when absent.
std::string load_system_prompt(const std::filesystem::path& workspace);

// Writes, replaces or (for an empty prompt) removes the block; a file left
// with nothing but white space is removed. The error is one sentence.
std::expected<void, std::string> sync_quorval_claude_md(const std::filesystem::path& workspace,
                                                        std::string_view prompt);

// True when the instructions file holds both markers.
bool claude_md_block_present(const std::filesystem::path& workspace);

}  // namespace quorval::runtime_env::workspace_instructions
