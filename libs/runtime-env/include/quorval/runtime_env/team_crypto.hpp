#pragma once

// Opening the team's sealed variables. Each variable is a SecretEntry, sealed
// with AES-256-GCM under a key that HKDF-SHA256 derives from the team secret
// (64 hexadecimal digits every member holds). Records sealed under the
// current or the legacy salt both open.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::runtime_env::team_crypto {

// Key-derivation constants, shared with the sealing side.
inline constexpr std::string_view kCurrentSalt = "plinth-marrow-k7q3";
inline constexpr std::string_view kLegacySalt = "quarry-lantern-zb48";
inline constexpr std::string_view kKeyInfo = "aes-256-gcm";
inline constexpr std::size_t kTeamSecretBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;

using TeamKey = std::array<std::uint8_t, 32>;

// One sealed record as read from JSON: {"v": 1, "nonce": "...", "ciphertext": "..."}.
struct EncryptedEnvelope {
  std::uint32_t v = 0;
  std::string nonce;       // standard Base64 of 12 bytes
  std::string ciphertext;  // standard Base64 of the ciphertext and its 16-byte tag
};

// The plaintext of an envelope: one team variable.
struct SecretEntry {
  std::string key_id;  // the variable's name ("keyId")
  std::string key;     // the secret value
  std::string description;
  std::string category;
  std::string created_by;
  std::string updated_by;
  std::string updated_at;

  bool operator==(const SecretEntry&) const = default;
};

// The error of sealing and opening; only the opening variants arise here.
class TeamCryptoError {
 public:
  enum class Kind {
    SecretNotHex,
    SecretWrongLength,
    HkdfExpand,
    UnsupportedVersion,
    NonceWrongLength,
    Base64,
    CipherInit,
    Encrypt,
    Decrypt,
    Nonce,
    Json,
  };

  static TeamCryptoError secret_not_hex(std::string hex_error);
  static TeamCryptoError secret_wrong_length(std::size_t got);
  static TeamCryptoError hkdf_expand();
  static TeamCryptoError unsupported_version(std::uint32_t version);
  static TeamCryptoError nonce_wrong_length(std::size_t got);
  static TeamCryptoError base64(std::string base64_error);
  static TeamCryptoError cipher_init();
  static TeamCryptoError encrypt();
  static TeamCryptoError decrypt();
  static TeamCryptoError nonce(std::string random_error);
  static TeamCryptoError json(std::string json_error);

  Kind kind() const { return kind_; }
  // The decoded length (SecretWrongLength, NonceWrongLength) or the envelope
  // version (UnsupportedVersion).
  std::uint64_t number() const { return number_; }
  // The display text, such as "AES-GCM decrypt failed (wrong key or corrupt data)".
  std::string message() const;
  // The variant with its payload: SecretWrongLength { got: 33 }, Decrypt, Base64("...").
  std::string debug_string() const;
  // The underlying error's text for SecretNotHex, Base64 and Json.
  std::optional<std::string> source() const;

  bool operator==(const TeamCryptoError&) const = default;

 private:
  TeamCryptoError(Kind kind, std::uint64_t number, std::string detail)
      : kind_(kind), number_(number), detail_(std::move(detail)) {}
  Kind kind_;
  std::uint64_t number_ = 0;
  std::string detail_;
};

// The 32-byte key of a team secret (untrimmed hexadecimal) under a salt.
std::expected<TeamKey, TeamCryptoError> derive_key_with_salt(std::string_view team_secret,
                                                             std::string_view salt);

// Opens one envelope with a key.
std::expected<SecretEntry, TeamCryptoError> decrypt_secret(const EncryptedEnvelope& envelope,
                                                           const TeamKey& key);

// Opens one envelope with the team secret, under the current salt and, when
// that does not authenticate, under the legacy salt.
std::expected<SecretEntry, TeamCryptoError> decrypt_secret_for_team(const EncryptedEnvelope& envelope,
                                                                    std::string_view team_secret);

// An envelope from JSON text; the error is the JSON reader's text.
std::expected<EncryptedEnvelope, std::string> read_encrypted_envelope(std::string_view json);

// A SecretEntry from JSON bytes; the error is the JSON reader's text.
std::expected<SecretEntry, std::string> read_secret_entry(std::string_view json);

}  // namespace quorval::runtime_env::team_crypto
