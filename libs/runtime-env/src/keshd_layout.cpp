#include "quorval/runtime_env/keshd_layout.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "quorval/fileio/read.hpp"
#include "quorval/records/toml_value.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "text.hpp"

namespace quorval::runtime_env::keshd_layout {
namespace {

struct ModifiedTime {
  long long seconds = 0;
  long nanoseconds = 0;
  bool operator==(const ModifiedTime&) const = default;
};

struct CachedTeam {
  ModifiedTime modified;
  std::string team;
};

// One cache for the whole process: callers read the active team on many
// paths, and the file rarely changes.
struct ActiveTeamCache {
  std::mutex mutex;
  std::map<Path, CachedTeam> entries;
};

ActiveTeamCache& cache() {
  static ActiveTeamCache instance;
  return instance;
}

// A team id names a directory below teams/: it must stay one component.
std::string usable_team_or_unclaimed(std::string_view id) {
  std::string_view trimmed = text::trim(id);
  if (!storage_namespace::is_single_path_component(trimmed)) return std::string(kUnclaimedTeam);
  return std::string(trimmed);
}

// The ActiveTeamProbe record of daemon.toml: "active_team", also spelled
// "team_id"; both at once, a non-string value or bad TOML make the file unreadable.
std::optional<std::string> probe_active_team(const std::string& text) {
  // Through the records reader, which refuses what would crash toml++.
  auto table = records::parse_toml(text);
  if (!table) return std::nullopt;
  const records::TomlValue* active = table->find("active_team");
  const records::TomlValue* team_id = table->find("team_id");
  if (active != nullptr && team_id != nullptr) return std::nullopt;
  const records::TomlValue* field = active != nullptr ? active : team_id;
  if (field == nullptr) return std::nullopt;
  const std::string* value = field->as_string();
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::string read_active_team(const Path& file) {
  auto content = fileio::read_text(file);
  if (!content) return std::string(kUnclaimedTeam);
  auto team = probe_active_team(*content);
  if (!team) return std::string(kUnclaimedTeam);
  return usable_team_or_unclaimed(*team);
}

}  // namespace

std::string active_team(const Path& keshd_home) {
  const Path file = keshd_home / "daemon.toml";
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::string(kUnclaimedTeam);
  const ModifiedTime modified{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  {
    std::lock_guard lock(cache().mutex);
    auto it = cache().entries.find(file);
    if (it != cache().entries.end() && it->second.modified == modified) return it->second.team;
  }
  // Read and parse without the lock; two threads that miss together both
  // read, and the later store wins.
  std::string team = read_active_team(file);
  std::lock_guard lock(cache().mutex);
  cache().entries.insert_or_assign(file, CachedTeam{modified, team});
  return team;
}

Path team_dir(const Path& keshd_home, std::string_view team_id) {
  return keshd_home / "teams" / usable_team_or_unclaimed(team_id);
}

Path team_state_dir(const Path& keshd_home, std::string_view team_id) {
  return team_dir(keshd_home, team_id) / "state";
}

Path team_workspace_dir(const Path& keshd_home, std::string_view team_id) {
  return team_dir(keshd_home, team_id) / "workspace";
}

Path control_endpoint(const Path& keshd_home) {
  return keshd_home / "run" / "keshd.sock";
}

}  // namespace quorval::runtime_env::keshd_layout
