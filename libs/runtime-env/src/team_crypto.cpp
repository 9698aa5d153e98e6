/*
 * Opens team secrets sealed with AES-256-GCM. A hex team secret is run through HKDF-SHA256 with a
 * salt to give the key, which then opens the envelope's base64 ciphertext, and the plaintext is
 * read as a JSON secret entry. Each step that can fail maps to its own TeamCryptoError kind, and
 * decrypt_secret_for_team relies on that kind to decide whether to try the older salt. Errors
 * render in two forms, a readable message and a structural debug string.
 */
#include "quorval/runtime_env/team_crypto.hpp"

#include <algorithm>

#include "crypto.hpp"
#include "quorval/runtime_env/codec.hpp"
#include "secret_records.hpp"

namespace quorval::runtime_env::team_crypto {
namespace {

// Escapes quotes and backslashes only, so a"b becomes "a\"b"; other characters, line breaks
// included, pass through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The view points into the key, so it must not outlive it.
std::string_view as_chars(const TeamKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

// The factories share one layout of kind, number and detail. The number holds a byte count or an
// envelope version depending on the kind, and is 0 where unused; the detail holds the text of the
// underlying error.
TeamCryptoError TeamCryptoError::secret_not_hex(std::string hex_error) {
  return {Kind::SecretNotHex, 0, std::move(hex_error)};
}
TeamCryptoError TeamCryptoError::secret_wrong_length(std::size_t got) {
  return {Kind::SecretWrongLength, got, {}};
}
TeamCryptoError TeamCryptoError::hkdf_expand() {
  return {Kind::HkdfExpand, 0, {}};
}
TeamCryptoError TeamCryptoError::unsupported_version(std::uint32_t version) {
  return {Kind::UnsupportedVersion, version, {}};
}
TeamCryptoError TeamCryptoError::nonce_wrong_length(std::size_t got) {
  return {Kind::NonceWrongLength, got, {}};
}
TeamCryptoError TeamCryptoError::base64(std::string base64_error) {
  return {Kind::Base64, 0, std::move(base64_error)};
}
TeamCryptoError TeamCryptoError::cipher_init() {
  return {Kind::CipherInit, 0, {}};
}
TeamCryptoError TeamCryptoError::encrypt() {
  return {Kind::Encrypt, 0, {}};
}
TeamCryptoError TeamCryptoError::decrypt() {
  return {Kind::Decrypt, 0, {}};
}
TeamCryptoError TeamCryptoError::nonce(std::string random_error) {
  return {Kind::Nonce, 0, std::move(random_error)};
}
TeamCryptoError TeamCryptoError::json(std::string json_error) {
  return {Kind::Json, 0, std::move(json_error)};
}

// Appends the number or detail only for kinds whose factory sets it. A nonce of 16 bytes reads
// "nonce must be 12 bytes, got 16".
std::string TeamCryptoError::message() const {
  const std::string n = std::to_string(number_);
  switch (kind_) {
    case Kind::SecretNotHex:
      return "team secret is not valid hex: " + detail_;
    case Kind::SecretWrongLength:
      return "team secret must be 32 bytes (64 hex chars), got " + n + " bytes";
    case Kind::HkdfExpand:
      return "HKDF expand failed";
    case Kind::UnsupportedVersion:
      return "unsupported envelope version " + n;
    case Kind::NonceWrongLength:
      return "nonce must be 12 bytes, got " + n;
    case Kind::Base64:
      return "base64 decode failed: " + detail_;
    case Kind::CipherInit:
      return "cipher init failed";
    case Kind::Encrypt:
      return "AES-GCM encrypt failed";
    case Kind::Decrypt:
      return "AES-GCM decrypt failed (wrong key or corrupt data)";
    case Kind::Nonce:
      return "nonce generation failed: " + detail_;
    case Kind::Json:
      return "secret entry JSON: " + detail_;
  }
  // Reached only if kind_ holds a value outside the cases above. With no default label, compilers
  // can warn when a new kind is left out.
  return {};
}

// Names the kind and its payload instead of describing it: the same 16-byte nonce gives
// "NonceWrongLength { got: 16 }". Text payloads are quoted so their ends stay visible.
std::string TeamCryptoError::debug_string() const {
  const std::string n = std::to_string(number_);
  switch (kind_) {
    case Kind::SecretNotHex:
      return "SecretNotHex(" + quoted(detail_) + ")";
    case Kind::SecretWrongLength:
      return "SecretWrongLength { got: " + n + " }";
    case Kind::HkdfExpand:
      return "HkdfExpand";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + n + ")";
    case Kind::NonceWrongLength:
      return "NonceWrongLength { got: " + n + " }";
    case Kind::Base64:
      return "Base64(" + quoted(detail_) + ")";
    case Kind::CipherInit:
      return "CipherInit";
    case Kind::Encrypt:
      return "Encrypt";
    case Kind::Decrypt:
      return "Decrypt";
    case Kind::Nonce:
      return "Nonce(" + quoted(detail_) + ")";
    case Kind::Json:
      return "Json(" + quoted(detail_) + ")";
  }
  return {};
}

// Gives the underlying error text for hex, base64 and JSON failures. Nonce generation failures
// expose their detail through message() and debug_string() instead.
std::optional<std::string> TeamCryptoError::source() const {
  if (kind_ == Kind::SecretNotHex || kind_ == Kind::Base64 || kind_ == Kind::Json) return detail_;
  return std::nullopt;
}

// The secret must be hex that decodes to exactly kTeamSecretBytes, so 64 characters give the 32
// bytes needed; 62 characters decode to 31 and fail with that count. The same secret with another
// salt gives an unrelated key.
std::expected<TeamKey, TeamCryptoError> derive_key_with_salt(std::string_view team_secret,
                                                             std::string_view salt) {
  auto secret = codec::decode_hex(team_secret);
  if (!secret) return std::unexpected(TeamCryptoError::secret_not_hex(secret.error()));
  if (secret->size() != kTeamSecretBytes)
    return std::unexpected(TeamCryptoError::secret_wrong_length(secret->size()));
  // The output length is taken from TeamKey, so the copy below, which has no bounds check of its
  // own, fits the array.
  auto derived = crypto::hkdf_sha256(*secret, salt, kKeyInfo, TeamKey{}.size());
  if (!derived) return std::unexpected(TeamCryptoError::hkdf_expand());
  TeamKey key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  return key;
}

// Checks run from cheap to costly: version, nonce encoding, nonce length, ciphertext encoding,
// then the cipher. The order decides which error is reported when several things are wrong.
std::expected<SecretEntry, TeamCryptoError> decrypt_secret(const EncryptedEnvelope& envelope,
                                                           const TeamKey& key) {
  if (envelope.v != 1) return std::unexpected(TeamCryptoError::unsupported_version(envelope.v));
  auto nonce = codec::decode_base64(envelope.nonce);
  if (!nonce) return std::unexpected(TeamCryptoError::base64(nonce.error()));
  // Length is checked on the decoded bytes, not on the base64 text.
  if (nonce->size() != kNonceBytes)
    return std::unexpected(TeamCryptoError::nonce_wrong_length(nonce->size()));
  auto sealed = codec::decode_base64(envelope.ciphertext);
  if (!sealed) return std::unexpected(TeamCryptoError::base64(sealed.error()));
  auto plain = crypto::aes256gcm_open(as_chars(key), *nonce, *sealed);
  // GCM authenticates as it opens, so a wrong key and altered data look the same here and share
  // one error.
  if (!plain) return std::unexpected(TeamCryptoError::decrypt());
  auto entry = read_secret_entry(*plain);
  if (!entry) return std::unexpected(TeamCryptoError::json(entry.error()));
  return std::move(*entry);
}

std::expected<SecretEntry, TeamCryptoError> decrypt_secret_for_team(const EncryptedEnvelope& envelope,
                                                                    std::string_view team_secret) {
  auto key = derive_key_with_salt(team_secret, kCurrentSalt);
  if (!key) return std::unexpected(key.error());
  auto opened = decrypt_secret(envelope, *key);
  // Only a Decrypt failure can be cured by another key. A bad version or encoding would fail again
  // in the same way, and a JSON error means the key already opened the record.
  if (opened || opened.error().kind() != TeamCryptoError::Kind::Decrypt) return opened;
  // Records sealed before the salt changed still open under the old one.
  auto legacy_key = derive_key_with_salt(team_secret, kLegacySalt);
  if (!legacy_key) return std::unexpected(legacy_key.error());
  // If the old salt fails too, the caller sees this second attempt's error.
  return decrypt_secret(envelope, *legacy_key);
}

std::expected<EncryptedEnvelope, std::string> read_encrypted_envelope(std::string_view json) {
  return secret_records::read_envelope(json);
}

std::expected<SecretEntry, std::string> read_secret_entry(std::string_view json) {
  return secret_records::read_secret_entry(json);
}

}  // namespace quorval::runtime_env::team_crypto
