#include "runtime/pi_rpc/process/host_command.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "toolchain/pi_layout.hpp"
#include "workspace/device_mcp/device_mcp.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIntrospectServer = "quorval-introspect";

// "/opt/node/bin/node" -> "/opt/node"; "node", "/node" and "bin/node" have
// no grandparent and stand for themselves.
fs::path node_root(const fs::path& node) {
  const fs::path bin = node.parent_path();
  if (bin.empty() || bin == bin.root_path()) return node;
  const fs::path root = bin.parent_path();
  return root.empty() ? node : root;
}

fs::path temp_dir() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path("/tmp");
}

fs::path introspect_bin(const Layout& layout) {
  const auto servers = workspace::device_mcp::load_device_mcp(layout);
  const auto found = servers.find(std::string(kIntrospectServer));
  if (found == servers.end() || found->second.command.empty()) return fs::path(kNoIntrospectBin);
  const std::string_view program = text::trim(found->second.command.front());
  if (program.empty()) return fs::path(kNoIntrospectBin);
  return real_path(fs::path(program));
}

}  // namespace

SandboxPlaces sandbox_places(const Layout& layout, const fs::path& node, const fs::path& worktree,
                             const fs::path& session_dir) {
  return SandboxPlaces{
      .node_root = real_path(node_root(node)),
      .worktree = real_path(worktree),
      .pi_root = real_path(toolchain::pi_dir(layout)),
      .session_dir = real_path(session_dir),
      .tmpdir = real_path(temp_dir()),
      .introspect_bin = introspect_bin(layout),
      .keshd_run = real_path(layout.run_dir()),
  };
}

std::vector<std::string> host_base_command(const Layout& layout, const fs::path& node,
                                           const std::optional<fs::path>& profile, const fs::path& worktree,
                                           const fs::path& session_dir) {
  if (!profile) return {node.native()};
  const SandboxPlaces places = sandbox_places(layout, node, worktree, session_dir);
  for (const char* name : kReadOnlyPiFolders) {
    std::error_code ignored;  // a folder that cannot be made is simply not there
    fs::create_directories(places.pi_root / name, ignored);
  }
  std::vector<std::string> command = bwrap_command(places);
  command.push_back(node.native());
  return command;
}

}  // namespace keshd::runtime::pi_rpc::process
