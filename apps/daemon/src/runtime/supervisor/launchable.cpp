/*
 * Answers whether an agent's command can be found, without starting the agent. For pi,
 * backend_launchable looks only at the toolchain layout and ignores the config; for other types it
 * tries the command as an absolute path, then hands it through shell_quote to a login shell
 * lookup.
 */
#include "runtime/supervisor/launchable.hpp"

#include <algorithm>
#include <system_error>

#include "platform/child_process.hpp"
#include "toolchain/node_install.hpp"
#include "toolchain/pi_layout.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;

bool plain_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == ':';
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  // An empty text passes this test too, which is why it comes back without quotes.
  if (std::ranges::all_of(text, plain_character)) return std::string(text);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each ' closes the quotes, adds an escaped one
  // and reopens them: it's becomes 'it'\''s'.
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::optional<fs::path> resolve_executable(fs::path path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

bool backend_launchable(const Layout& layout, kesh::AgentType agent_type, const AgentLaunchConfig& config) {
  if (agent_type == kesh::AgentType::AGENT_TYPE_PI) {
    if (!toolchain::installed_version(layout)) return false;
    return path_exists(toolchain::node_binary(layout));
  }
  const std::string& command = config.command;
  // An existing absolute path settles the answer without the cost of a shell; a missing one still
  // goes to the lookup below.
  if (!command.empty() && command.front() == '/' && path_exists(command)) return true;
  return platform::login_shell_finds(shell_quote(command));
}

}  // namespace keshd::runtime::supervisor
