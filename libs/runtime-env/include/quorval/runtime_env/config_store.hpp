#pragma once

// The small JSON configuration files the agent runtimes consume
// (providers.json, a workspace's mcp.json and mcp.effective.json): read with
// repair of trailing garbage, replaced atomically, and changed under the
// advisory lock of "<file>.lock" (edit_lock) so that no writer, in this
// process or another, loses another's change. A read that finds stray bytes
// takes the same lock before it repairs the file, and reads it again under
// the lock first.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "quorval/runtime_env/json_value.hpp"

namespace quorval::runtime_env::config_store {

using Path = std::filesystem::path;

class ConfigStoreError {
 public:
  enum class Kind { Io, Parse };

  static ConfigStoreError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static ConfigStoreError parse(std::string message) { return {Kind::Parse, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return message_; }
  // "io: ..." or "parse: ..."
  std::string message() const { return (kind_ == Kind::Io ? "io: " : "parse: ") + message_; }

  bool operator==(const ConfigStoreError&) const = default;

 private:
  ConfigStoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// An edit receives the whole file (always an object) to change in place and
// tells whether it changed it, or fails with a message.
using ConfigEdit = std::function<std::expected<bool, std::string>(JsonValue&)>;

// <daemon home>/teams/<active team>/state
Path active_state_dir();
Path providers_config_path();
Path workspaces_config_dir();
// Sixteen hex digits: the first 8 bytes of SHA-256 of the (canonical) workspace path.
std::string workspace_key(const Path& workspace);
Path workspace_config_dir(const Path& workspace);
Path workspace_mcp_path(const Path& workspace);
Path effective_mcp_path(const Path& workspace);

// The file a repaired configuration's text is saved to: the extension
// replaced by "json.corrupt.bak".
Path corrupt_backup_path(const Path& path);

class ConfigStore {
 public:
  // An absent file loads as an empty object. A file with stray bytes after
  // its object is repaired under the edit lock (the text backed up, the
  // object written back); a file another writer replaced meanwhile is read
  // as that writer left it.
  static std::expected<JsonValue, ConfigStoreError> load_at(const Path& path);
  static std::expected<void, ConfigStoreError> write_value_at(const Path& path, const JsonValue& value);
  // True when written; false when the file already held an equal value.
  static std::expected<bool, ConfigStoreError> write_if_changed_at(const Path& path, const JsonValue& value);
  // True when the edit changed the object and the file was written.
  static std::expected<bool, ConfigStoreError> apply_at(const Path& path, const ConfigEdit& edit);

  static std::expected<bool, ConfigStoreError> apply_providers(const ConfigEdit& edit);
  static std::expected<JsonValue, ConfigStoreError> load_providers();
  static std::expected<JsonValue, ConfigStoreError> load_workspace_mcp(const Path& workspace);
};

}  // namespace quorval::runtime_env::config_store
