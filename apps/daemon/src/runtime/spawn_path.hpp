#pragma once

// The search path for commands the daemon launches on an agent's behalf
// (MCP server commands and their probes). A daemon started by the service
// manager inherits a bare PATH, so the usual per-user tool folders are
// appended; the inherited entries keep their precedence.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::runtime::spawn_path {

// The inherited entries, then (with a home) ~/.local/bin, ~/.npm-global/bin,
// ~/.bun/bin, ~/.cargo/bin and ~/.opencode/bin, then /opt/homebrew/bin,
// /opt/homebrew/sbin and /usr/local/bin; without repeats.
std::string enriched_spawn_path(std::string_view inherited, const std::optional<std::filesystem::path>& home);

// The leading directory (when given and not empty), the enriched path, then
// each non-empty extra directory; without repeats.
std::string mcp_probe_path(std::string_view inherited, const std::optional<std::filesystem::path>& home,
                           const std::optional<std::filesystem::path>& leading,
                           const std::vector<std::filesystem::path>& extra);

// The entries without empty ones and later repeats, joined with ":".
std::string dedupe_path(const std::vector<std::string>& entries);

}  // namespace keshd::runtime::spawn_path
