/*
 * Prepares the directories and files that a host's command line and environment point to.
 * prepare_host_files runs the steps in order and collects the paths: the extension and, in Host
 * mode, the host script must succeed, while the other steps log a warning and let the start go on.
 * The path functions only compute, so other code can name the same places without creating them.
 */
#include "runtime/pi_rpc/process/spawn_files.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "assets/embedded.hpp"
#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/fileio/at.hpp"
#include "quorval/types/version.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/process/permissions_file.hpp"
#include "toolchain/mcp_sdk.hpp"
#include "toolchain/pi_layout.hpp"
#include "toolchain/pins.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
namespace at = quorval::fileio::at;

constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::process";
constexpr std::string_view kExtensionAsset = "pi/quorval.ts";
constexpr std::string_view kHostScriptAsset = "pi/host.mjs";
constexpr const char* kMcpToolsFolder = "mcp-tools";

void make_session_dir(const fs::path& dir) {
  // Agent transcripts: owner-only, like the rest of the team state.
  if (const std::error_code error = private_dir::create(dir)) {
    log::warn(kLogTarget, "pi session dir create failed",
              {{"dir", text::path_text(dir)}, {"error", os_error_text(error)}});
  }
}

// Only warns, since the host can run without MCP tools. An unknown installed version is logged as
// an empty text.
void check_mcp_sdk(const Layout& layout) {
  if (toolchain::mcp_sdk::satisfied(layout)) return;
  const auto installed = toolchain::mcp_sdk::installed_version(layout);
  log::warn(kLogTarget,
            "MCP SDK missing or too old; pi will start with no MCP tools. Run `keshd pi install` to repair",
            {{"dir", text::path_text(toolchain::node_modules_dir(layout))},
             {"required", toolchain::required_mcp_sdk_version()},
             {"installed", installed.value_or("")}});
}

void make_permissions_file(const fs::path& path) {
  if (auto made = ensure_permissions_file(path); !made) {
    log::warn(kLogTarget, "pi permissions file init failed",
              {{"path", text::path_text(path)}, {"error", made.error().display()}});
  }
}

}  // namespace

// The worktree's hash names the folder, so sessions are found again on the next start for the same
// path, and the path itself need not be a valid folder name.
fs::path session_dir_for(const Layout& layout, const fs::path& worktree) {
  return config::home_tree::active_state_dir(layout) / "pi-sessions" / worktree_hash(worktree);
}

// With the version in the path, a daemon of another version uses a folder of its own and does not
// read this one's cache.
fs::path mcp_tool_cache_path(const Layout& layout) {
  return toolchain::pi_dir(layout) / kMcpToolsFolder / std::string(quorval::types::kVersion);
}

std::expected<HostFiles, KeshError> prepare_host_files(const Layout& layout, const fs::path& worktree,
                                                       PiSessionMode mode) {
  HostFiles files;
  files.session_dir = session_dir_for(layout, worktree);
  make_session_dir(files.session_dir);

  const fs::path pi_dir = toolchain::pi_dir(layout);
  // Written on each start, before anything is launched, so the host loads the text this daemon
  // carries and not one left by another version.
  auto extension = materialize(pi_dir / "extensions" / "quorval.ts", assets::require(kExtensionAsset));
  if (!extension) {
    return std::unexpected(
        KeshError::agent("pi extension materialize failed: " + os_error_text(extension.error())));
  }
  files.extension = *extension;
  check_mcp_sdk(layout);

  // In LegacyRpc mode host_script stays empty; command_line reads it only in the other branch.
  if (mode == PiSessionMode::Host) {
    auto script = materialize(pi_dir / "host" / "host.mjs", assets::require(kHostScriptAsset));
    if (!script)
      return std::unexpected(
          KeshError::agent("pi host script materialize: " + os_error_text(script.error())));
    files.host_script = *script;
  }

  files.permissions_file = permissions_file_for(layout, worktree);
  make_permissions_file(files.permissions_file);
  files.mcp_tool_cache_dir = prepare_mcp_tool_cache_dir(layout);
  return files;
}

std::optional<fs::path> prepare_mcp_tool_cache_dir(const Layout& layout) {
  const fs::path pi_dir = toolchain::pi_dir(layout);
  const fs::path wanted = mcp_tool_cache_path(layout);
  const auto unavailable = [&](const std::error_code& error) -> std::optional<fs::path> {
    log::warn(kLogTarget, "pi MCP tool cache dir unavailable",
              {{"path", text::path_text(wanted)}, {"error", os_error_text(error)}});
    return std::nullopt;
  };
  // An existing directory is no error here. Only the pi directory itself is made this way, by
  // path; the two folders below it are left to the walk.
  std::error_code error;
  fs::create_directories(pi_dir, error);
  if (error) return unavailable(error);
  // The walk starts from this open directory, so its steps are resolved relative to it and not by
  // looking up the whole path again.
  auto root = at::open_dir_path(pi_dir);
  if (!root) return unavailable(root.error());
  // These names must stay the same as the components mcp_tool_cache_path appends, because the path
  // returned is the computed one, not one taken from the walk.
  const std::vector<std::string> names = {kMcpToolsFolder, std::string(quorval::types::kVersion)};
  auto walked = at::walk(root->get(), names, {.create = true, .path_only = true});
  if (!walked) return unavailable(walked.error().code);
  return wanted;
}

}  // namespace keshd::runtime::pi_rpc::process
