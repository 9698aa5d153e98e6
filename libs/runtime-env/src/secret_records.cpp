/*
 * Turns JSON text into the plain structs used by the crypto code. Each record type here names its
 * JSON fields in describe(), the records reader fills it, and the read function then moves the
 * strings into the public struct. Failures come back as the reader's text, so callers can wrap
 * them in their own error types. Values are not decoded or judged here: nonces and ciphertexts
 * stay as text, and the envelope version is passed on as found.
 */
#include "secret_records.hpp"

#include "quorval/records/json_value.hpp"
#include "quorval/records/records.hpp"

namespace quorval::runtime_env::secret_records {
namespace {

// The JSON shapes, declared once for the records reader; its texts
// ("missing field `nonce` at line 1 column 9") are the system's own.

struct EnvelopeRecord {
  std::uint32_t v = 0;
  std::string nonce;
  std::string ciphertext;

  static constexpr auto describe() {
    using R = EnvelopeRecord;
    return records::record("EncryptedEnvelope", records::field("v", &R::v),
                           records::field("nonce", &R::nonce), records::field("ciphertext", &R::ciphertext));
  }
};

// Only keyId is required. The other fields are marked or_default, so {"keyId":"k1"} reads as an
// entry whose remaining strings are empty, while an entry without keyId is an error.
struct SecretEntryRecord {
  std::string key_id;
  std::string key;
  std::string description;
  std::string category;
  std::string created_by;
  std::string updated_by;
  std::string updated_at;

  static constexpr auto describe() {
    using R = SecretEntryRecord;
    return records::record("SecretEntry", records::field("keyId", &R::key_id),
                           records::field("key", &R::key).or_default(),
                           records::field("description", &R::description).or_default(),
                           records::field("category", &R::category).or_default(),
                           records::field("createdBy", &R::created_by).or_default(),
                           records::field("updatedBy", &R::updated_by).or_default(),
                           records::field("updatedAt", &R::updated_at).or_default());
  }
};

// The JSON names here are snake_case, unlike the camelCase names of the secret entry; they are
// part of the stored format, so renaming one would stop existing files from being read.
struct BlobFileRecord {
  std::string nonce_b64;
  std::string ciphertext_b64;

  static constexpr auto describe() {
    using R = BlobFileRecord;
    return records::record("EncryptedBlobFile", records::field("nonce_b64", &R::nonce_b64),
                           records::field("ciphertext_b64", &R::ciphertext_b64));
  }
};

}  // namespace

// Accepts any version number that fits the field; decrypt_secret is where versions other than 1
// are refused.
std::expected<team_crypto::EncryptedEnvelope, std::string> read_envelope(std::string_view json) {
  auto read = records::from_json<EnvelopeRecord>(json);
  if (!read) return std::unexpected(read.error().to_string());
  return team_crypto::EncryptedEnvelope{read->v, std::move(read->nonce), std::move(read->ciphertext)};
}

std::expected<team_crypto::SecretEntry, std::string> read_secret_entry(std::string_view json) {
  auto read = records::from_json<SecretEntryRecord>(json);
  if (!read) return std::unexpected(read.error().to_string());
  // Filled by position. All seven members are strings, so swapping two of them would still compile
  // and put values in the wrong fields.
  return team_crypto::SecretEntry{std::move(read->key_id),      std::move(read->key),
                                  std::move(read->description), std::move(read->category),
                                  std::move(read->created_by),  std::move(read->updated_by),
                                  std::move(read->updated_at)};
}

std::expected<EncryptedBlobFile, std::string> read_blob_file(std::string_view json) {
  auto read = records::from_json<BlobFileRecord>(json);
  if (!read) return std::unexpected(read.error().to_string());
  return EncryptedBlobFile{std::move(read->nonce_b64), std::move(read->ciphertext_b64)};
}

// Has no record type behind it, so any well-formed JSON value is accepted and checking its shape
// is left to the caller.
std::expected<JsonValue, std::string> read_json_value(std::string_view json) {
  auto value = records::parse_json(json);
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

}  // namespace quorval::runtime_env::secret_records
