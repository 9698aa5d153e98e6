/*
 * Looks after the tree below the daemon home. The maintenance steps that return nothing work as
 * far as they can: a failure is logged or ignored and the next entry is still tried, while
 * promote_unclaimed and write_support_owner hand their first error back. Those two pass the team
 * id through team_directory_name before it becomes part of a path. The support functions share one
 * file whose presence is itself the state, so clearing the owner means deleting the file.
 */
#include "config/home_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/file_io.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/records/toml.hpp"
#include "quorval/runtime_env/keshd_layout.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::config::home_tree {
namespace {

namespace fs = std::filesystem;
namespace keshd_layout = quorval::runtime_env::keshd_layout;
namespace storage_namespace = quorval::runtime_env::storage_namespace;

// The target keeps the module's earlier name: log lines carry it as output.
constexpr std::string_view kLogTarget = "keshd::config::layout";

// purge_v1_layout deletes these names directly below the home; the same name deeper in the tree,
// such as a team's state/backend.toml, is not touched.
constexpr std::array<std::string_view, 19> kV1Files = {
    "keshd.cloud-token", "keshd.err.log", "keshd.http.port",    "keshd.http.token", "keshd.lock",
    "keshd.managed.log", "keshd.out.log", "keshd.pid",          "keshd.sock",       "backend.toml",
    "daemon.toml",       "members.toml",  "model-catalog.toml", "model-mru.toml",   "opencode.serve.pgid",
    "secret.key",        "sessions.toml", "supabase.toml",      "workspaces.toml"};
// The array size must match the list. A size too large would add an empty name, and the home
// joined with an empty name is the home itself, which the purge would then remove with all its
// content.
constexpr std::array<std::string_view, 8> kV1Dirs = {"apps",        "attachments",  "history",  "mcp-configs",
                                                     "pi-sessions", "team-secrets", "palvenor", "quorval"};
// Looked up directly in each team directory: teams/T/cloud is removed, while teams/T/state and
// teams/T/shared stay.
constexpr std::array<std::string_view, 3> kV1TeamDirs = {"quorval-team", "cloud", "sync"};
constexpr std::string_view kPurgeMarker = ".v1-purged";
constexpr std::string_view kPurgeMarkerText = "v1 layout removed\n";

std::string error_text(const std::error_code& error) {
  return os_error_text(error);
}

// Has to be called straight after the failing system call, since another call in between may
// overwrite errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// Leaves errno as unlink set it; remove_cloud_token and write_support_owner read it right
// afterwards. A directory is not removed.
bool remove_file(const Path& path) {
  return ::unlink(path.c_str()) == 0;
}

// Removes a directory with all its content; a symbolic link in its place is
// removed itself, never followed. Anything else (or nothing) is a failure.
bool remove_dir_all(const Path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return false;
  // Must precede the recursive removal, so that only the link goes and its target keeps its
  // content.
  if (fs::is_symlink(status)) return remove_file(path);
  if (!fs::is_directory(status)) return false;
  fs::remove_all(path, error);
  return !error;
}

bool is_dir(const Path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool exists_no_follow(const Path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void remove_cloud_token(const Path& path) {
  if (remove_file(path)) {
    log::info(kLogTarget, "removed cloud access-token file", {{"path", path.string()}});
    return;
  }
  const std::error_code error = last_error();
  // No token file is the normal case and is not worth a log line.
  if (error == std::errc::no_such_file_or_directory) return;
  log::warn(kLogTarget, "remove cloud access-token file",
            {{"path", path.string()}, {"error", error_text(error)}});
}

void tighten_backend_toml(const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  // The mask covers each group and other bit: 0640 leaves 0040 and is tightened, 0600 leaves 0 and
  // is kept.
  if ((info.st_mode & 0077) == 0) return;
  if (::chmod(path.c_str(), 0600) != 0) {
    log::warn(kLogTarget, "tighten backend.toml mode",
              {{"path", path.string()}, {"error", error_text(last_error())}});
  }
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so 0100664 prints as "0664"; four digits and the terminator
  // fit the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void tighten_writable_config(const Path& path) {
  // Not following a link, and never blocking on a FIFO planted there.
  auto file = quorval::fileio::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file) return;
  struct stat info {};
  // Type and mode are read from the open descriptor, and fchmod acts on that same one, so the file
  // checked is the file changed even if the path is replaced meanwhile.
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Only write bits matter here: 0664 leaves 0020 and becomes 0600, while 0644 leaves 0 and stays
  // readable by others.
  if ((info.st_mode & 0022) == 0) return;
  if (::fchmod(file->get(), 0600) != 0) {
    log::warn(kLogTarget, "tighten config file mode",
              {{"path", path.string()}, {"error", error_text(last_error())}});
    return;
  }
  // `info` was filled before the change, so the logged mode is the old one.
  log::warn(kLogTarget, "config file was writable by others; made it owner-only",
            {{"path", path.string()}, {"mode", octal_mode(info.st_mode)}});
}

// A log file others may read is made 0600: never through a link, never
// blocking on a FIFO, only when it is this user's.
void tighten_log_file(const Path& path) {
  auto opened = quorval::fileio::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened) return;
  struct stat info {};
  // The owner check matters when running as root, whose fchmod would also succeed on other users'
  // files.
  if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
  // The comparison is exact, so 0640 is changed, and so is 0400.
  if ((info.st_mode & 07777) == 0600) return;
  if (::fchmod(opened->get(), 0600) != 0)
    log::warn(kLogTarget, "tighten keshd layout mode",
              {{"path", path.string()}, {"error", error_text(last_error())}});
}

}  // namespace

void tighten_private_dirs(const Layout& layout) {
  for (const Path& dir : {layout.home(), layout.logs_dir(), layout.run_dir(), layout.teams_dir()}) {
    const std::error_code error = private_dir::tighten(dir);
    // Missing, a link or no folder: ensure() has already said so, or it is left alone.
    if (!error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::too_many_symbolic_link_levels)
      continue;
    log::warn(kLogTarget, "tighten keshd layout mode",
              {{"path", dir.string()}, {"error", error_text(error)}});
  }
  std::error_code error;
  // The iterator would follow a link in place of the logs folder, so the link itself is examined
  // first.
  if (!fs::is_directory(fs::symlink_status(layout.logs_dir(), error))) return;
  for (fs::directory_iterator it(layout.logs_dir(), error), end; !error && it != end; it.increment(error))
    tighten_log_file(it->path());
}

void tighten_config_files(const Layout& layout, const Path& daemon_toml) {
  tighten_writable_config(daemon_toml);
  std::error_code error;
  // Entries without a state/team.toml need no filter: opening the path fails and
  // tighten_writable_config returns.
  for (fs::directory_iterator it(layout.teams_dir(), error), end; !error && it != end; it.increment(error))
    tighten_writable_config(it->path() / "state" / "team.toml");
}

std::string active_team(const Layout& layout) {
  return keshd_layout::active_team(layout.home());
}
Path active_state_dir(const Layout& layout) {
  return layout.team_state_dir(active_team(layout));
}

std::expected<std::string, std::error_code> team_directory_name(std::string_view team) {
  const std::string_view trimmed = text::trim(team);
  if (trimmed.empty()) return std::string(kUnclaimedTeam);
  // " abc " has become "abc" by now, while "a/b" is refused rather than cleaned up. The literal
  // "_unclaimed" is accepted as a name.
  if (!storage_namespace::is_single_path_component(trimmed)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return std::string(trimmed);
}

void ensure(const Layout& layout) {
  for (const Path& dir : {layout.run_dir(), layout.logs_dir(), layout.cache_dir(), layout.teams_dir()}) {
    const std::error_code error = private_dir::create(dir);
    if (error) {
      log::warn(kLogTarget, "create keshd layout dir failed",
                {{"dir", dir.string()}, {"error", error_text(error)}});
    }
  }
}

std::optional<Path> application_support_dir() {
  // A relative XDG_DATA_HOME is ignored and the search falls through to HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') return Path(data);
  if (const char* user_home = std::getenv("HOME"); user_home != nullptr && *user_home != '\0') {
    return Path(user_home) / ".local" / "share";
  }
  return std::nullopt;
}

// The marker is tested first and written last, so a run that is interrupted starts again next
// time. Repeating is harmless: names already gone are simply not counted.
void purge_v1_layout(const Layout& layout) {
  const Path& root = layout.home();
  const Path marker = root / "teams" / kPurgeMarker;
  if (exists_no_follow(marker)) return;
  // Without a home there is nothing to purge, and returning here also avoids creating one just for
  // the marker.
  if (!is_dir(root)) return;

  int removed = 0;
  for (const std::string_view name : kV1Files)
    removed += remove_file(root / name) ? 1 : 0;
  for (const std::string_view name : kV1Dirs)
    removed += remove_dir_all(root / name) ? 1 : 0;

  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = text::lossy_utf8(it->path().filename().native());
    // "daemon.toml.bak.1" and "daemon.toml.bak-1" match, a plain "daemon.toml.bak" does not. The
    // converted name serves only this test; removal uses the path as listed.
    if (name.find(".bak.") == std::string::npos && name.find(".bak-") == std::string::npos) continue;
    removed += remove_file(it->path()) ? 1 : 0;
  }

  error.clear();
  for (fs::directory_iterator it(root / "teams", error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    // is_directory follows links, so a linked team folder needs the second test to be skipped.
    if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
    for (const std::string_view name : kV1TeamDirs)
      removed += remove_dir_all(it->path() / name) ? 1 : 0;
  }

  // The one step of the purge that reaches outside the given Layout's home.
  if (const auto support = application_support_dir()) removed += remove_dir_all(*support / "kesh") ? 1 : 0;

  // Writing the marker does not create its folder, so teams/ has to exist first.
  error = private_dir::create(marker.parent_path());
  if (!error) {
    if (auto written = file_io::write_in_place(marker, kPurgeMarkerText); !written) error = written.error();
  }
  // Only a missing marker brings a retry; an entry that could not be removed above does not hold
  // the marker back.
  if (error) {
    log::warn(kLogTarget, "could not mark the v1 purge; it will retry next boot",
              {{"error", error_text(error)}});
  } else if (removed > 0) {
    log::info(kLogTarget, "removed the v1 keshd layout (ADR-0006 hard cutover)",
              {{"removed", std::to_string(removed)}});
  }
}

void scrub_team_state_credentials(const Layout& layout) {
  std::error_code error;
  for (fs::directory_iterator it(layout.teams_dir(), error), end; !error && it != end; it.increment(error)) {
    const Path state = it->path() / "state";
    if (!is_dir(state)) continue;
    remove_cloud_token(state / "cloud-token");
    remove_cloud_token(state / "cloud-token.tmp");
    tighten_backend_toml(state / "backend.toml");
  }
}

std::expected<void, std::error_code> promote_unclaimed(const Layout& layout, std::string_view team) {
  auto name = team_directory_name(team);
  if (!name) return std::unexpected(name.error());
  // A blank id has become "_unclaimed" too; source and target would be the same directory.
  if (*name == kUnclaimedTeam) return {};

  const Path from = layout.teams_dir() / kUnclaimedTeam;
  if (!is_dir(from)) return {};
  const Path to = layout.teams_dir() / *name;

  std::error_code error;
  // With no directory for the team yet, a single rename carries everything over at once.
  if (!fs::exists(to, error)) {
    error.clear();
    fs::create_directories(to.parent_path(), error);
    if (error) return std::unexpected(error);
    fs::rename(from, to, error);
    if (error) return std::unexpected(error);
    return {};
  }

  // The team has a directory but no state, for example only shared/. Just the state moves, and
  // anything else in the unclaimed directory stays there.
  if (!fs::exists(to / "state", error) && is_dir(from / "state")) {
    fs::rename(from / "state", to / "state", error);
    if (error) return std::unexpected(error);
    ::rmdir(from.c_str());  // only when nothing else is left in it
    return {};
  }

  // Nothing is moved from here on, yet the result is success; the log line is the only sign.
  log::warn(kLogTarget,
            "claimed a team that already has local state; leaving the unclaimed directory in place rather "
            "than merging",
            {{"from", from.string()}, {"to", to.string()}});
  return {};
}

std::expected<void, std::error_code> write_support_owner(const Layout& layout, std::string_view team,
                                                         std::optional<std::string_view> owner) {
  auto name = team_directory_name(team);
  if (!name) return std::unexpected(name.error());
  const Path path = layout.support_file(*name);

  const std::string_view trimmed = owner ? text::trim(*owner) : std::string_view();
  if (trimmed.empty()) {
    // ENOENT counts as done, so clearing an owner that was never set succeeds. errno still belongs
    // to the unlink in remove_file, so no call may come between.
    if (remove_file(path) || errno == ENOENT) return {};
    return std::unexpected(last_error());
  }

  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error);
  auto text = quorval::records::to_toml(SupportFile{std::string(trimmed)});
  if (!text) return std::unexpected(std::make_error_code(std::errc::io_error));
  return file_io::write_in_place(path, *text);
}

std::optional<std::string> active_support_owner(const Layout& layout) {
  const Path path = layout.support_file(active_team(layout));
  auto content = file_io::read(path);
  if (!content) {
    // Callers must tell no value from an empty one: only a file that does not exist means off,
    // while a permission error, for instance, yields the empty owner.
    if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::string();
  }
  auto parsed = quorval::records::from_toml<SupportFile>(*content);
  if (!parsed) return std::string();
  // Trimmed again because the file may have been edited by hand; a blank owner then reads the same
  // as an unreadable file.
  return std::string(text::trim(parsed->owner_actor_id));
}

}  // namespace keshd::config::home_tree
