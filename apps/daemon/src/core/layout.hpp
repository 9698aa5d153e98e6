#pragma once

// The daemon home and every fixed place below it, as one value: taken from
// the environment once when the program starts (KESHD_HOME, else the brand's
// default) and handed to whatever needs a path, so every part of one run
// agrees on the home. Pure path arithmetic: nothing here touches the disk.

#include <filesystem>
#include <string_view>

namespace keshd {

class Layout {
 public:
  using Path = std::filesystem::path;

  explicit Layout(Path home) : home_(std::move(home)) {}

  // KESHD_HOME trimmed and taken literally, else the brand's default home.
  static Layout from_env();

  const Path& home() const { return home_; }
  Path daemon_toml() const { return home_ / "daemon.toml"; }
  Path device_id_file() const { return home_ / "device-id"; }
  Path device_mcp_file() const { return home_ / "mcp.json"; }
  Path logs_dir() const { return home_ / "logs"; }
  Path cache_dir() const { return home_ / "cache"; }
  Path teams_dir() const { return home_ / "teams"; }
  Path bin_dir() const { return home_ / "bin"; }
  // The standalone install, the only copy the self-update replaces.
  Path keshd_binary() const { return bin_dir() / "keshd"; }

  // The run-time files, all in run/.
  Path run_dir() const { return home_ / "run"; }
  // The single-instance lock.
  Path lock_file() const { return run_dir() / "keshd.lock"; }
  Path pid_file() const { return run_dir() / "keshd.pid"; }
  // The HTTP API's bound port while it runs, and its root bearer token.
  Path http_port_file() const { return run_dir() / "keshd.http.port"; }
  Path http_token_file() const { return run_dir() / "keshd.http.token"; }
  // Where agent processes call back.
  Path runtime_context_socket() const { return run_dir() / "runtime-context.sock"; }
  // The control socket (run/keshd.sock).
  Path control_endpoint() const;

  // Team directories. A team id is trimmed; an empty one, or one that could
  // not stand as a single directory name, names the "_unclaimed" team.
  Path team_dir(std::string_view team) const;
  Path team_state_dir(std::string_view team) const;
  Path team_workspace_dir(std::string_view team) const { return team_dir(team) / "workspace"; }
  Path team_shared_dir(std::string_view team) const { return team_dir(team) / "shared"; }
  Path team_apps_dir(std::string_view team) const { return team_dir(team) / "apps"; }
  // What the team cloud's configuration reconcile caches for the team.
  Path team_cloud_dir(std::string_view team) const { return team_state_dir(team) / "cloud"; }
  Path team_cloud_mcp_file(std::string_view team) const { return team_cloud_dir(team) / "mcp.json"; }
  Path support_file(std::string_view team) const { return team_state_dir(team) / "support.toml"; }
  Path app_workdir_overrides_file(std::string_view team) const {
    return team_state_dir(team) / "app-workdir-overrides.json";
  }

 private:
  Path home_;
};

}  // namespace keshd
