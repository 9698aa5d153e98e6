#pragma once

// The daemon home and the fixed places directly below it, as one value: taken
// from the environment once when the program starts (KESHD_HOME, else the
// brand's default) and handed to whatever needs a path, so every part of one
// run agrees on the home. Pure path arithmetic: nothing here touches the disk.

#include <filesystem>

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
  Path run_dir() const { return home_ / "run"; }
  Path logs_dir() const { return home_ / "logs"; }
  Path cache_dir() const { return home_ / "cache"; }
  Path teams_dir() const { return home_ / "teams"; }
  Path bin_dir() const { return home_ / "bin"; }
  // The standalone install, the only copy the self-update replaces.
  Path keshd_binary() const { return bin_dir() / "keshd"; }

 private:
  Path home_;
};

}  // namespace keshd
