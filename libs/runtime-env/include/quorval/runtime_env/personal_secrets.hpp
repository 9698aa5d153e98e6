#pragma once

// Reading a member's personal variables from the encrypted blob in the brand
// home (<home>/.<brand>/secrets). The desktop program writes the blob; every
// program only reads it here.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/runtime_env/env_map.hpp"
#include "quorval/runtime_env/json_value.hpp"

namespace quorval::runtime_env::personal_secrets {

using Path = std::filesystem::path;

// The two files of one store.
struct SecretStorePaths {
  Path master_key;  // <home>/.<dir>/secrets/master.key, 32 raw bytes
  Path blob;        // <home>/.<dir>/secrets/personal-secrets.json.enc

  // None when there is no home directory.
  static std::optional<SecretStorePaths> for_storage_dir(std::string_view storage_dir);
};

struct SecretStoreError {
  std::string message;  // the display text, such as "Invalid master key length"
};

// The opened blob: a JSON object of variable names to values. An absent blob
// opens as an empty object without reading the master key.
std::expected<JsonValue, SecretStoreError> read_secret_blob(const SecretStorePaths& paths);

// The string-valued members of an opened blob; other values are dropped.
EnvMap string_env_from_map(const JsonValue& object);

// The member's variables for a brand; empty (with one warning when the store
// cannot be opened) on any problem.
EnvMap load_personal_env_for_brand(std::string_view brand);
EnvMap load_personal_env();

// "qv_gateway_token" and "_team_secret.<team>" are the system's own keys.
bool is_internal_personal_blob_key(std::string_view key);
std::size_t count_user_personal_env_keys(const EnvMap& env);

struct PersonalEnvStoreDiagnostics {
  std::string storage_dir;
  std::string secrets_dir;  // empty without a home directory
  bool master_key_exists = false;
  bool blob_exists = false;
  bool blob_readable = false;  // also true when there is no blob
  std::optional<std::string> load_error;
  std::size_t key_count = 0;
  std::size_t user_key_count = 0;

  bool operator==(const PersonalEnvStoreDiagnostics&) const = default;
};

PersonalEnvStoreDiagnostics diagnose_personal_env_store_for_brand(std::string_view brand);
PersonalEnvStoreDiagnostics diagnose_personal_env_store();

}  // namespace quorval::runtime_env::personal_secrets
