#pragma once

// The agent bin directory: <run dir>/agent-bin holds "keshd", a link to the
// running daemon executable, and goes in front of every agent host's PATH so
// agents can call the daemon's command-line tool by name.
//
// It is set up once per process, on first use. Without it (the executable
// path unknown, or the set-up failed with the warning "could not put keshd
// on agents' PATH") hosts get the PATH they would have had: this never stops
// a host from starting.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace keshd::runtime::agent_bin {

// Makes `directory` (missing parents too) hold the link "keshd" to
// `target`. An existing link that names `target` already (byte for byte, or
// component by component) is left alone. Otherwise the link is made as
// "keshd.<pid>.tmp" (a left-over entry of that name removed first) and
// renamed over "keshd", so a concurrent run of `keshd` finds the old link or
// the new one, never none. Missing parents are made 0700 like every folder
// of the home; the directory itself 0777 less the process mask.
std::expected<void, std::error_code> prepare(const std::filesystem::path& directory,
                                             const std::filesystem::path& target);

// `path_value` with `directory` in front: the entries after it are those of
// the value split at every ":" (an empty value is one empty entry), in their
// order. Unchanged without a directory, or when the directory holds ":".
std::string with_dir(const std::optional<std::filesystem::path>& directory, std::string_view path_value);

// One agent bin directory, set up on first use by any thread; concurrent
// first users wait for the one set-up.
class AgentBinDir {
 public:
  // `executable` answers the running daemon's path, or none.
  AgentBinDir(std::filesystem::path directory,
              std::function<std::optional<std::filesystem::path>()> executable);
  AgentBinDir(const AgentBinDir&) = delete;
  AgentBinDir& operator=(const AgentBinDir&) = delete;

  // The directory once set up; none when it could not be.
  const std::optional<std::filesystem::path>& directory();
  std::string with_agent_bin(std::string_view path_value) { return with_dir(directory(), path_value); }

 private:
  std::filesystem::path wanted_;
  std::function<std::optional<std::filesystem::path>()> executable_;
  std::once_flag once_;
  std::optional<std::filesystem::path> directory_;
};

// The process's own: <run dir of the home>/agent-bin and /proc/self/exe.
std::string with_agent_bin(std::string_view path_value);

}  // namespace keshd::runtime::agent_bin
