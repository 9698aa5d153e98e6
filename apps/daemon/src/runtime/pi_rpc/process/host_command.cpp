/*
 * Builds the command line that starts Node.js for an agent host, bare or behind bubblewrap, and
 * settles which folders the sandbox shows. host_base_command has sandbox_places turn the layout
 * and the grants into paths, passes them to bwrap_command and puts the node binary after the
 * wrapper's options. The agent's folder takes a path of its own: agent_config_dir works it out as
 * text, and sandbox_agent_dir vets, creates and resolves it. sandbox_places copies that grant as
 * it is, so a caller has to run the folder through sandbox_agent_dir first.
 */
#include "runtime/pi_rpc/process/host_command.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/binpath/search.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/process/sandbox_profile.hpp"
#include "toolchain/pi_layout.hpp"
#include "workspace/device_mcp/device_mcp.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIntrospectServer = "quorval-introspect";
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::process";
constexpr const char* kAgentDirVariable = "PI_CODING_AGENT_DIR";

// "/opt/node/bin/node" -> "/opt/node"; "node", "/node" and "bin/node" have
// no grandparent and stand for themselves.
fs::path node_root(const fs::path& node) {
  const fs::path bin = node.parent_path();
  if (bin.empty() || bin == bin.root_path()) return node;
  const fs::path root = bin.parent_path();
  return root.empty() ? node : root;
}

fs::path introspect_bin(const Layout& layout) {
  const auto servers = workspace::device_mcp::load_device_mcp(layout);
  const auto found = servers.find(std::string(kIntrospectServer));
  // The emptiness test must come before front() below, which is undefined on an empty command.
  // Only the first element, the program, is granted; its arguments are not looked at.
  if (found == servers.end() || found->second.command.empty()) return fs::path(kNoIntrospectBin);
  const std::string_view program = text::trim(found->second.command.front());
  if (program.empty()) return fs::path(kNoIntrospectBin);
  // A program that does not exist comes back as written. Its bind is a "--ro-bind-try", so the
  // host still starts without it.
  return real_path(fs::path(program));
}

// What would make granting `dir` grant more than the agent's folder; empty
// when nothing does.
std::string too_wide(const Layout& layout, const fs::path& dir, const std::vector<fs::path>& homes) {
  if (dir == dir.root_path()) return "the root folder";
  for (const fs::path& home : homes) {
    // Tested in one direction only: with the home /home/u, the folders /home/u and /home are
    // refused, while /home/u/.pi/agent passes.
    if (is_within(real_path(home), dir)) return "holds the user's home";
  }
  // Made absolute first, because real_path hands back as given what it cannot resolve, and a
  // relative path would match nothing in the comparisons below.
  const fs::path daemon_home = real_path(fs::absolute(layout.home()));
  // Tested in both directions, unlike the user's home: bwrap_command binds places below the
  // daemon's home again on top of its cover, so a folder inside it would show through, writable.
  if (is_within(daemon_home, dir) || is_within(dir, daemon_home)) return "overlaps the daemon's home";
  return {};
}

// The caller learns only that no folder is granted; the reason goes to the log alone.
std::optional<fs::path> refuse_agent_dir(const fs::path& dir, std::string reason) {
  log::warn(kLogTarget, "pi agent dir not granted in the sandbox",
            {{"dir", text::path_text(dir)}, {"reason", std::move(reason)}});
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> agent_config_dir(const std::map<std::string, std::string>& host_env,
                                         const fs::path& worktree) {
  const auto home = host_env.find("HOME");
  const bool has_home = home != host_env.end() && !home->second.empty();
  const auto set = host_env.find(kAgentDirVariable);
  if (set == host_env.end() || set->second.empty()) {
    if (!has_home) return std::nullopt;
    return fs::path(home->second) / ".pi" / "agent";
  }
  const std::string& value = set->second;
  // Only "~" and a leading "~/" are expanded: with HOME=/home/u, "~/x" gives /home/u/x, but
  // "~other/x" is an ordinary relative path below the worktree.
  if (value == "~" || value.starts_with("~/")) {
    if (!has_home) return std::nullopt;
    return value == "~" ? fs::path(home->second) : fs::path(home->second) / value.substr(2);
  }
  // An absolute value replaces the worktree, as joining paths does. "../cfg" with the worktree
  // /w/a becomes /w/cfg.
  return (worktree / value).lexically_normal();
}

std::optional<fs::path> sandbox_agent_dir(const Layout& layout, const fs::path& dir,
                                          const std::vector<fs::path>& homes) {
  // Checked as written first, so nothing is made where it would be refused;
  // then again once links are resolved.
  const fs::path planned = fs::weakly_canonical(fs::absolute(dir));
  if (std::string reason = too_wide(layout, planned, homes); !reason.empty())
    return refuse_agent_dir(dir, reason);
  if (const std::error_code error = private_dir::create(dir))
    return refuse_agent_dir(dir, os_error_text(error));
  std::error_code error;
  // Now that the folder exists, every component can be resolved. The result is checked again
  // because this path, not the planned one, is what gets bound.
  const fs::path real = fs::canonical(dir, error);
  if (error) return refuse_agent_dir(dir, os_error_text(error));
  if (std::string reason = too_wide(layout, real, homes); !reason.empty())
    return refuse_agent_dir(dir, reason);
  return real;
}

std::vector<fs::path> daemon_user_homes() {
  std::vector<fs::path> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') homes.emplace_back(home);
  // HOME and the account can name different folders, so both are collected; the same one twice
  // merely repeats a test in too_wide. The path is copied at once, since a later getpwuid may
  // overwrite the record.
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr)
    homes.emplace_back(account->pw_dir);
  return homes;
}

SandboxPlaces sandbox_places(const Layout& layout, const fs::path& node, const HostGrants& grants) {
  // Links are resolved because bwrap_command compares components to decide whether a place is
  // bound before or after the cover over the daemon's home. If the home /a were a link to /b, an
  // unresolved /a/cache/pi would not count as below /b.
  return SandboxPlaces{
      .node_root = real_path(node_root(node)),
      .worktree = real_path(grants.worktree),
      .pi_root = real_path(toolchain::pi_dir(layout)),
      .session_dir = real_path(grants.session_dir),
      .introspect_bin = introspect_bin(layout),
      .keshd_run = real_path(layout.run_dir()),
      .keshd_home = real_path(fs::absolute(layout.home())),
      .mcp_tool_cache_dir =
          grants.mcp_tool_cache_dir ? std::optional(real_path(*grants.mcp_tool_cache_dir)) : std::nullopt,
      .agent_dir = grants.agent_dir,
  };
}

std::expected<std::vector<std::string>, KeshError> host_base_command(const Layout& layout,
                                                                     const fs::path& node,
                                                                     const std::optional<fs::path>& profile,
                                                                     const HostGrants& grants) {
  // Answered before the search, so a host without a profile does not need bwrap installed.
  if (!profile) return std::vector<std::string>{node.native()};
  const auto bwrap = quorval::binpath::find_in_path("bwrap", std::nullopt);
  if (!bwrap) return std::unexpected(sandbox_unavailable("bwrap not found"));
  std::vector<std::string> command = bwrap_command(*bwrap, sandbox_places(layout, node, grants));
  // The wrapper's options end with "--", so node and whatever is added after it are run as a
  // program with its arguments and not read as bwrap options.
  command.push_back(node.native());
  return command;
}

}  // namespace keshd::runtime::pi_rpc::process
