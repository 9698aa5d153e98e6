#pragma once

// The Linux stand-in for sandbox-exec: a bubblewrap (bwrap) command line
// that grants a host the places of the built-in sandbox profile and nothing
// else. The new root is empty; into it go:
//   read-only   /usr with the /bin, /sbin and /lib* links or folders beside
//               it, /etc (and the folder its resolv.conf points into),
//               NODE_ROOT, INTROSPECT_BIN (when it exists), and PI_ROOT with
//               all it holds: permissions/ (the agent cannot rewrite its own
//               rules), extensions/ and host/ (the permission gate and the
//               host script), node_modules/ (the agent's own code),
//               pi-host.sb. The daemon replaces files there from outside and
//               the folder mount keeps showing the replacements; no agent can
//               leave anything there for the next host to find
//   fresh       /dev (--dev), /proc of a pid namespace of its own, and a
//               private writable /tmp that is also the host's TMPDIR
//               (kSandboxTmpdir): the machine's /tmp and the daemon's own
//               TMPDIR, where other programs keep their sockets, are never
//               mounted
//   writable    WORKTREE, SESSION_DIR, the MCP tool cache folder below
//               PI_ROOT (when given), and the agent's own configuration
//               folder when one is given (the agent creates and writes it at
//               start-up)
//   KESHD_HOME  hidden: an empty read-only folder over the daemon's home,
//               whatever the worktree holds, so that backend.toml,
//               daemon.toml, teams/ and the rest are neither readable nor
//               writable. The places above that lie inside the home (PI_ROOT,
//               SESSION_DIR, a managed NODE_ROOT, a worktree below the home)
//               are bound again on top of it; a place that is the home
//               itself, or holds it, is not
//   KESHD_RUN   an empty read-only folder holding only runtime-context.sock:
//               never the control socket keshd.sock, the HTTP root token or
//               anything else of the daemon's run directory
// Everything else, the user's home included (~/.ssh), does not exist inside,
// and the rest of the new root is read-only. The network is left open, as in
// the profile. Every capability is dropped, so a host run by root cannot
// remount its way out. The host's process group spans the sandbox, so
// killing the group from outside ends everything inside.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keshd::runtime::pi_rpc::process {

// The profile's parameters but TMPDIR (the sandbox's own), and the daemon's
// home; each an absolute real path.
struct SandboxPlaces {
  std::filesystem::path node_root;
  std::filesystem::path worktree;
  std::filesystem::path pi_root;
  std::filesystem::path session_dir;
  std::filesystem::path introspect_bin;
  std::filesystem::path keshd_run;
  std::filesystem::path keshd_home;
  // Not profile parameters, each a real path that exists, or none: the
  // extension's MCP tool cache below PI_ROOT (made without links, so that
  // the bind cannot lead elsewhere) and the agent's configuration folder.
  std::optional<std::filesystem::path> mcp_tool_cache_dir;
  std::optional<std::filesystem::path> agent_dir;
};

// The host's TMPDIR inside the sandbox: its private /tmp.
inline constexpr const char* kSandboxTmpdir = "/tmp";

// The folder that a resolv.conf reached through links lies in, when that is
// outside /etc and /usr (systemd-resolved, resolvconf and NetworkManager keep
// it below /run): name resolution needs it read-only inside. None for a file
// in /etc itself, or when the path does not resolve.
std::optional<std::filesystem::path> resolver_folder(const std::filesystem::path& resolv_conf);

// `bwrap` and its options, ending with "--": the program to run and its
// arguments follow. Looks at the system's root folder to mirror its
// /bin and /lib links.
std::vector<std::string> bwrap_command(const std::filesystem::path& bwrap, const SandboxPlaces& places);

}  // namespace keshd::runtime::pi_rpc::process
