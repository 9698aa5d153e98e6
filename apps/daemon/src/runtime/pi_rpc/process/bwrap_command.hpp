#pragma once

// The Linux stand-in for sandbox-exec: a bubblewrap (bwrap) command line
// that grants a host the places of the built-in sandbox profile and nothing
// else. The new root is empty; into it go:
//   read-only   /usr with the /bin, /sbin and /lib* links or folders beside
//               it, /etc (and the folder its resolv.conf points into),
//               NODE_ROOT, INTROSPECT_BIN (when it exists)
//   fresh       /dev (--dev), /proc of a pid namespace of its own, a private
//               writable /tmp
//   writable    WORKTREE, SESSION_DIR, PI_ROOT, TMPDIR (the host's /tmp
//               when TMPDIR is /tmp), and the agent's own configuration
//               folder when one is given (the agent creates and writes it at
//               start-up)
//   KESHD_RUN   an empty read-only folder holding only runtime-context.sock:
//               never the control socket keshd.sock, the HTTP root token or
//               anything else of the daemon's run directory
//   PI_ROOT     read-only inside: permissions/ (the agent cannot rewrite its
//               own rules), extensions/ and host/ (the permission gate and
//               the host script), node_modules/ (the agent's own code); the
//               daemon replaces files in them from outside and a folder
//               mount keeps showing the replacements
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

// The profile's seven parameters, each an absolute real path.
struct SandboxPlaces {
  std::filesystem::path node_root;
  std::filesystem::path worktree;
  std::filesystem::path pi_root;
  std::filesystem::path session_dir;
  std::filesystem::path tmpdir;
  std::filesystem::path introspect_bin;
  std::filesystem::path keshd_run;
  // The agent's configuration folder (not a profile parameter): a real
  // path that exists, or none.
  std::optional<std::filesystem::path> agent_dir;
};

// Folders below PI_ROOT that stay read-only inside the sandbox; the caller
// makes them before the start when missing.
inline constexpr const char* kReadOnlyPiFolders[] = {"permissions", "extensions", "host"};
// The agent package install below PI_ROOT, read-only inside when present.
inline constexpr const char* kPiPackagesFolder = "node_modules";

// The folder that a resolv.conf reached through links lies in, when that is
// outside /etc and /usr (systemd-resolved, resolvconf and NetworkManager keep
// it below /run): name resolution needs it read-only inside. None for a file
// in /etc itself, or when the path does not resolve.
std::optional<std::filesystem::path> resolver_folder(const std::filesystem::path& resolv_conf);

// bwrap and its options, ending with "--": the program to run and its
// arguments follow. Looks at the system's root folder to mirror its
// /bin and /lib links.
std::vector<std::string> bwrap_command(const SandboxPlaces& places);

}  // namespace keshd::runtime::pi_rpc::process
