/*
 * Reads and changes single settings by dotted key. The key alone decides whether a call works on
 * daemon.toml or on the active team's file; from there both follow the same path of loading the
 * whole tree, touching one key and saving the whole tree. Changes take the file's lock before
 * loading and keep it in a local variable until they return. Failures from the team layer and the
 * system are turned into EditError on the way out.
 */
#include "config/edit/config_edit.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "config/edit/config_file.hpp"
#include "config/edit/keys.hpp"
#include "config/home_tree.hpp"
#include "config/team_config.hpp"
#include "core/error.hpp"
#include "quorval/fileio/edit_lock.hpp"

namespace keshd::config::edit {
namespace {

// The team file always belongs to the daemon home's active team, whichever
// daemon.toml the caller names.
std::string active_team(const Layout& layout) {
  return home_tree::active_team(layout);
}

EditError team_error(const team_config::TeamConfigError& error) {
  return EditError{error.message};
}

std::expected<TomlValue, EditError> load_team_file(const Layout& layout) {
  auto tree = team_config::load_value(layout, active_team(layout));
  if (!tree) return std::unexpected(team_error(tree.error()));
  return std::move(*tree);
}

std::expected<void, EditError> save_team_file(const Layout& layout, TomlValue tree) {
  auto saved = team_config::save_value(layout, active_team(layout), std::move(tree));
  if (!saved) return std::unexpected(team_error(saved.error()));
  return {};
}

// The lock of the file that `key` lives in, held until the edit is renamed
// into place, so that concurrent edits of other keys are never lost.
// With no folder for daemon.toml there is nothing to edit: its read answers.
std::expected<std::optional<quorval::fileio::FileLock>, EditError> lock_for(const Layout& layout,
                                                                            const std::filesystem::path& path,
                                                                            std::string_view key) {
  if (team_config::is_team_key(key)) {
    auto held = team_config::lock(layout, active_team(layout));
    if (!held) return std::unexpected(team_error(held.error()));
    // Ownership of the lock moves to the caller, who must keep it alive until the save is done.
    return std::move(*held);
  }
  auto held = quorval::fileio::edit_lock::acquire(path);
  // Has to come before the general error test, which would report a lock failure. The empty result
  // counts as success, so the caller goes on to the read and returns that error instead.
  if (!held && held.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!held) return std::unexpected(EditError{"lock " + path.string() + ": " + os_error_text(held.error())});
  return std::move(*held);
}

}  // namespace

std::expected<std::vector<ConfigPair>, EditError> flatten_config(const Layout& layout,
                                                                 const std::filesystem::path& path) {
  auto daemon_tree = read_config(path);
  if (!daemon_tree) return std::unexpected(daemon_tree.error());
  std::vector<ConfigPair> pairs;
  flatten_pairs(std::nullopt, *daemon_tree, pairs);
  // A team file that cannot be read leaves the listing to daemon.toml.
  if (auto team_tree = team_config::load_value(layout, active_team(layout)))
    flatten_pairs(std::nullopt, *team_tree, pairs);
  // Stability matters here: for a key found in both files it keeps the order of appending, with
  // daemon.toml first.
  std::ranges::stable_sort(pairs, {}, [](const ConfigPair& pair) { return std::string_view(pair.key); });
  return pairs;
}

std::expected<TomlValue, EditError> get_config_toml_value(const Layout& layout,
                                                          const std::filesystem::path& path,
                                                          std::string_view key) {
  auto tree = team_config::is_team_key(key) ? load_team_file(layout) : read_config(path);
  if (!tree) return std::unexpected(tree.error());
  return get_value_at_key(*tree, key);
}

std::expected<void, EditError> set_config_value(const Layout& layout, const std::filesystem::path& path,
                                                std::string_view key, std::string_view text) {
  // Text that is not a TOML value becomes a string, so this step cannot fail: `8080` is stored as
  // an integer, `info` as a string.
  return set_config_toml_value(layout, path, key, parse_value_text(text));
}

std::expected<void, EditError> set_config_toml_value(const Layout& layout, const std::filesystem::path& path,
                                                     std::string_view key, TomlValue value) {
  const bool team_key = team_config::is_team_key(key);
  // Must come before the load. Two changes that read the same old tree would each save it whole,
  // and the later save would drop the earlier change.
  auto lock = lock_for(layout, path, key);
  if (!lock) return std::unexpected(lock.error());
  auto tree = team_key ? load_team_file(layout) : read_config(path);
  if (!tree) return std::unexpected(tree.error());
  // Returning here leaves the file untouched, since only the tree in memory was changed.
  if (auto set = set_value_at_key(*tree, key, std::move(value)); !set) return set;
  return team_key ? save_team_file(layout, std::move(*tree)) : write_config(path, *tree);
}

std::expected<void, EditError> unset_config_value(const Layout& layout, const std::filesystem::path& path,
                                                  std::string_view key) {
  auto lock = lock_for(layout, path, key);
  if (!lock) return std::unexpected(lock.error());
  if (!team_config::is_team_key(key)) {
    auto tree = read_config(path);
    if (!tree) return std::unexpected(tree.error());
    if (auto removed = remove_value_at_key(*tree, key); !removed) return removed;
    return write_config(path, *tree);
  }

  auto tree = load_team_file(layout);
  if (!tree) return std::unexpected(tree.error());
  // The tree is tried first. Only when the removal fails for a secret key does the secret map get
  // its turn; for other keys that failure is the answer.
  if (auto removed = remove_value_at_key(*tree, key); !removed) {
    if (!is_secret_key(key)) return removed;
    // Channel secrets live in the team secret map, not in team.toml.
    auto forgotten = team_config::forget_secret(layout, active_team(layout), key);
    if (!forgotten) return std::unexpected(team_error(forgotten.error()));
    // Returns without saving, as nothing was removed from the team tree.
    return {};
  }
  return save_team_file(layout, std::move(*tree));
}

}  // namespace keshd::config::edit
