#include "quorval/runtime_env/config_store.hpp"

#include <optional>
#include <system_error>

#include "crypto.hpp"
#include "fs_io.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/atomic_write.hpp"
#include "quorval/runtime_env/keshd_layout.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "text.hpp"

namespace quorval::runtime_env::config_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quorval_runtime_env::config_store";

std::unexpected<ConfigStoreError> io_error(const std::error_code& error) {
  return std::unexpected(ConfigStoreError::io(fs_io::os_error_text(error)));
}

// The file holds a complete object followed by stray bytes (two writers, or a
// torn write): keep the object, save the text as read, and write it back clean.
JsonValue repair(const Path& path, const std::string& text, JsonValue recovered) {
  const Path backup = corrupt_backup_path(path);
  // The backup may hold tokens like the file itself: owner-only, atomic.
  if (auto saved = atomic_write::atomic_write(backup, text); !saved) {
    log::warn(kLogTarget, "config_store: failed to back up corrupt config; leaving file untouched",
              {{"path", text::path_text(path)}, {"error", fs_io::os_error_text(saved.error())}});
    return recovered;
  }
  // Our writer cannot fail on a value that was just read, so there is no
  // "could not re-serialize" case to handle here.
  if (auto rewritten = atomic_write::atomic_write(path, json_text::to_pretty(recovered) + "\n"); !rewritten) {
    log::warn(kLogTarget, "config_store: failed to rewrite recovered config",
              {{"path", text::path_text(path)}, {"error", fs_io::os_error_text(rewritten.error())}});
  } else {
    log::warn(kLogTarget, "config_store: recovered corrupt config (trailing bytes dropped); backup saved",
              {{"path", text::path_text(path)}, {"backup", text::path_text(backup)}});
  }
  return recovered;
}

// The lock of every read-modify-write of `path`, held from read to rename:
// the advisory lock of "<file>.lock" beside it, which excludes other
// processes and other threads of this one alike.
std::expected<fileio::FileLock, ConfigStoreError> lock_for_edit(const Path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(ec);
  }
  auto lock = fileio::edit_lock::acquire(path);
  if (!lock) return io_error(lock.error());
  return std::move(*lock);
}

// What the file holds: its object, or the object that begins it when stray
// bytes follow (`corrupt_text` then holds the text as read).
struct Loaded {
  JsonValue value;
  std::optional<std::string> corrupt_text;
};

std::expected<Loaded, ConfigStoreError> read_object(const Path& path) {
  if (!fs_io::exists(path)) return Loaded{JsonValue::object(), std::nullopt};
  auto text = fileio::read_text(path);
  if (!text) return std::unexpected(ConfigStoreError::io(fs_io::read_error_text(text.error())));
  auto whole = json_text::parse_object(*text);
  if (whole) return Loaded{std::move(*whole), std::nullopt};
  auto recovered = json_text::parse_leading_object(*text);
  if (!recovered) return std::unexpected(ConfigStoreError::parse(whole.error()));
  return Loaded{std::move(*recovered), std::move(*text)};
}

// load_at for a caller that holds the edit lock of `path`.
std::expected<JsonValue, ConfigStoreError> load_locked(const Path& path) {
  auto loaded = read_object(path);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->corrupt_text) return std::move(loaded->value);
  return repair(path, *loaded->corrupt_text, std::move(loaded->value));
}

}  // namespace

Path active_state_dir() {
  const Path home = storage_namespace::keshd_home_from_env();
  return keshd_layout::team_state_dir(home, keshd_layout::active_team(home));
}

Path providers_config_path() {
  return active_state_dir() / "providers.json";
}

Path workspaces_config_dir() {
  return active_state_dir() / "workspaces";
}

std::string workspace_key(const Path& workspace) {
  std::error_code ec;
  Path canonical = fs::canonical(workspace, ec);
  if (ec) canonical = workspace;
  const std::string digest = crypto::sha256(text::path_text(canonical));
  return text::hex_lower(std::string_view(digest).substr(0, 8));
}

Path workspace_config_dir(const Path& workspace) {
  return workspaces_config_dir() / workspace_key(workspace);
}

Path workspace_mcp_path(const Path& workspace) {
  return workspace_config_dir(workspace) / "mcp.json";
}

Path effective_mcp_path(const Path& workspace) {
  return workspace_config_dir(workspace) / "mcp.effective.json";
}

Path corrupt_backup_path(const Path& path) {
  Path backup = path;
  backup.replace_extension("json.corrupt.bak");
  return backup;
}

std::expected<JsonValue, ConfigStoreError> ConfigStore::load_at(const Path& path) {
  auto loaded = read_object(path);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->corrupt_text) return std::move(loaded->value);
  // The repair writes the file, so it is an edit like any other: under the
  // lock, from what the file holds once the lock is ours. A writer that
  // replaced the file since the read above is not undone.
  auto lock = lock_for_edit(path);
  if (!lock) return std::unexpected(lock.error());
  return load_locked(path);
}

std::expected<void, ConfigStoreError> ConfigStore::write_value_at(const Path& path, const JsonValue& value) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(ec);
  }
  std::string text = json_text::to_pretty(value);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (auto written = atomic_write::atomic_write(path, text); !written) return io_error(written.error());
  return {};
}

std::expected<bool, ConfigStoreError> ConfigStore::write_if_changed_at(const Path& path,
                                                                       const JsonValue& value) {
  auto lock = lock_for_edit(path);
  if (!lock) return std::unexpected(lock.error());
  if (fs_io::exists(path)) {
    auto current = load_locked(path);
    if (current && json_equal(*current, value)) return false;
  }
  if (auto written = write_value_at(path, value); !written) return std::unexpected(written.error());
  return true;
}

std::expected<bool, ConfigStoreError> ConfigStore::apply_at(const Path& path, const ConfigEdit& edit) {
  auto lock = lock_for_edit(path);
  if (!lock) return std::unexpected(lock.error());
  auto value = load_locked(path);
  if (!value) return std::unexpected(value.error());
  auto changed = edit(*value);
  if (!changed) return std::unexpected(ConfigStoreError::parse(changed.error()));
  if (!*changed) return false;
  if (auto written = write_value_at(path, *value); !written) return std::unexpected(written.error());
  return true;
}

std::expected<bool, ConfigStoreError> ConfigStore::apply_providers(const ConfigEdit& edit) {
  return apply_at(providers_config_path(), edit);
}

std::expected<JsonValue, ConfigStoreError> ConfigStore::load_providers() {
  return load_at(providers_config_path());
}

std::expected<JsonValue, ConfigStoreError> ConfigStore::load_workspace_mcp(const Path& workspace) {
  return load_at(workspace_mcp_path(workspace));
}

}  // namespace quorval::runtime_env::config_store
