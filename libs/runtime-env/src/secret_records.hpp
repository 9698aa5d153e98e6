#pragma once

// JSON readers of the sealed-record files, with the JSON reader's error texts.

#include <expected>
#include <string>
#include <string_view>

#include "quorval/runtime_env/json_value.hpp"
#include "quorval/runtime_env/team_crypto.hpp"

namespace quorval::runtime_env::secret_records {

// The personal secrets blob file: {"nonce_b64": "...", "ciphertext_b64": "..."}.
struct EncryptedBlobFile {
  std::string nonce_b64;
  std::string ciphertext_b64;
};

std::expected<team_crypto::EncryptedEnvelope, std::string> read_envelope(std::string_view json);
std::expected<team_crypto::SecretEntry, std::string> read_secret_entry(std::string_view json);
std::expected<EncryptedBlobFile, std::string> read_blob_file(std::string_view json);

// Any JSON value (the opened personal blob).
std::expected<JsonValue, std::string> read_json_value(std::string_view json);

}  // namespace quorval::runtime_env::secret_records
