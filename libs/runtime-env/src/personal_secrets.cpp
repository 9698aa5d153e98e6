/*
 * Opens the encrypted personal secret store below the home directory and turns it into an
 * environment map. A storage name leads to the two file paths, the blob is decrypted with the
 * master key, and the string members of the resulting object become variables. The loading
 * functions turn a failure into an empty map, while the diagnosing ones run the same read and keep
 * the error text. Nothing is written here.
 */
#include "quorval/runtime_env/personal_secrets.hpp"

#include "crypto.hpp"
#include "fs_io.hpp"
#include "log.hpp"
#include "quorval/binpath/home.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/codec.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "secret_records.hpp"
#include "text.hpp"

namespace quorval::runtime_env::personal_secrets {
namespace {

constexpr std::string_view kLogTarget = "quorval_runtime_env::personal_secrets";
constexpr std::string_view kTeamSecretPrefix = "_team_secret.";

std::unexpected<SecretStoreError> fail(std::string message) {
  return std::unexpected(SecretStoreError{std::move(message)});
}

std::expected<std::string, SecretStoreError> read_file(const Path& path) {
  auto bytes = fileio::read_file(path);
  if (!bytes) return fail(fs_io::read_error_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

// Only builds the paths: "demo" gives ".demo/secrets/master.key" and its sibling below the home
// directory. None means that no home directory was found.
std::optional<SecretStorePaths> SecretStorePaths::for_storage_dir(std::string_view storage_dir) {
  auto home = binpath::home_dir();
  if (!home) return std::nullopt;
  const Path secrets = *home / text::concat({".", storage_dir}) / "secrets";
  return SecretStorePaths{secrets / "master.key", secrets / "personal-secrets.json.enc"};
}

std::expected<JsonValue, SecretStoreError> read_secret_blob(const SecretStorePaths& paths) {
  // A missing blob is an empty store, not an error. The test comes before the key is read, so a
  // user who has neither file gets an empty object, while a blob without its key fails.
  if (!fs_io::exists(paths.blob)) return JsonValue::object();

  auto master_key = read_file(paths.master_key);
  if (!master_key) return std::unexpected(master_key.error());
  // AES-256 takes a key of exactly 32 raw bytes; the file is used as it stands, so even a trailing
  // newline makes it invalid.
  if (master_key->size() != 32) return fail("Invalid master key length");

  auto blob_text = read_file(paths.blob);
  if (!blob_text) return std::unexpected(blob_text.error());
  auto blob = secret_records::read_blob_file(*blob_text);
  if (!blob) return fail(blob.error());

  auto nonce = codec::decode_base64(blob->nonce_b64);
  if (!nonce) return fail(nonce.error());
  // The nonce is measured after base64 decoding and must be 12 bytes, the usual size for GCM.
  if (nonce->size() != 12) return fail("Invalid nonce length " + std::to_string(nonce->size()));
  auto sealed = codec::decode_base64(blob->ciphertext_b64);
  if (!sealed) return fail(sealed.error());

  // The decoded ciphertext ends with its tag, which is checked during decryption. A wrong key and
  // altered bytes give the same failure and cannot be told apart here.
  auto plain = crypto::aes256gcm_open(*master_key, *nonce, *sealed);
  if (!plain) return fail("Failed to decrypt secret blob (authentication failed)");

  auto object = secret_records::read_json_value(*plain);
  if (!object) return fail(object.error());
  if (!object->is_object()) return fail("Secret blob JSON must be an object");
  return std::move(*object);
}

// Members that are not strings are dropped without an error, so the map can be smaller than the
// stored object.
EnvMap string_env_from_map(const JsonValue& object) {
  EnvMap env;
  if (!object.is_object()) return env;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) env.insert_or_assign(key, value.get<std::string>());
  }
  return env;
}

// Callers always get a usable map. A failed read is logged with the storage name and error text,
// whereas a missing home directory gives an empty map without a log entry.
EnvMap load_personal_env_for_brand(std::string_view brand) {
  auto paths = SecretStorePaths::for_storage_dir(brand);
  if (!paths) return {};
  auto blob = read_secret_blob(*paths);
  if (!blob) {
    log::warn(kLogTarget, "Failed to read personal secrets; using empty env",
              {{"storage_dir", std::string(brand)}, {"error", blob.error().message}});
    return {};
  }
  return string_env_from_map(*blob);
}

EnvMap load_personal_env() {
  return load_personal_env_for_brand(storage_namespace::brand_short_name_from_env());
}

// These entries share the store with the user's variables but serve the program itself, so key
// lists and user counts leave them out.
bool is_internal_personal_blob_key(std::string_view key) {
  return key == "qv_gateway_token" || key.starts_with(kTeamSecretPrefix);
}

std::size_t count_user_personal_env_keys(const EnvMap& env) {
  std::size_t count = 0;
  for (const auto& [key, value] : env) {
    if (!is_internal_personal_blob_key(key)) ++count;
  }
  return count;
}

PersonalEnvStoreDiagnostics diagnose_personal_env_store_for_brand(std::string_view brand) {
  PersonalEnvStoreDiagnostics report;
  report.storage_dir = std::string(brand);
  auto paths = SecretStorePaths::for_storage_dir(brand);
  if (!paths) {
    report.load_error = "home directory not found";
    return report;
  }
  report.secrets_dir = text::path_text(paths->blob.parent_path());
  // Both files are checked before the read, so the report still shows which of them exist when
  // loading fails.
  report.master_key_exists = fs_io::exists(paths->master_key);
  report.blob_exists = fs_io::exists(paths->blob);
  auto blob = read_secret_blob(*paths);
  if (!blob) {
    report.load_error = blob.error().message;
    return report;
  }
  // Readable does not imply that the blob exists: a missing one reads as an empty object and gives
  // true here with a key count of zero.
  report.blob_readable = true;
  const EnvMap env = string_env_from_map(*blob);
  // The first count includes internal entries. Three string members, one of them starting with
  // "_team_secret.", give 3 here and 2 for the user count.
  report.key_count = env.size();
  report.user_key_count = count_user_personal_env_keys(env);
  return report;
}

PersonalEnvStoreDiagnostics diagnose_personal_env_store() {
  return diagnose_personal_env_store_for_brand(storage_namespace::brand_short_name_from_env());
}

}  // namespace quorval::runtime_env::personal_secrets
