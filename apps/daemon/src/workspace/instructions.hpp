#pragma once

// The daemon's entry to a workspace's instructions: the system prompt of its
// configuration file and the managed system-prompt block of its instructions
// file. The workspace path is handed on as text with bytes that are not
// UTF-8 replaced by U+FFFD.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace keshd::workspace::instructions {

std::string load_system_prompt(const std::filesystem::path& workspace);

// Writes, replaces or (for a blank prompt) removes the managed block; the
// error is one sentence.
std::expected<void, std::string> sync_quorval_claude_md(const std::filesystem::path& workspace,
                                                        std::string_view prompt);

bool claude_md_block_present_at(const std::filesystem::path& workspace);

}  // namespace keshd::workspace::instructions
