/*
 * Checks that sealed team secrets open as expected and that bad input fails with exact error
 * texts. A hex team secret and a salt go through HKDF-SHA256 to an AES-256-GCM key, which opens a
 * base64 nonce and ciphertext into a JSON secret entry. The `seal` helper derives its key from the
 * raw bytes while the code under test gets the hex form, so both sides must arrive at the same key
 * on their own. The last tests pin the debug forms of the errors and the reading of the envelope
 * JSON.
 */
#include "quorval/runtime_env/team_crypto.hpp"

#include <gtest/gtest.h>

#include "sealing.hpp"

namespace quorval::runtime_env::team_crypto {
namespace {

using test::base64;

// Must stay above kTeamSecret, which is computed from it: globals in one file are initialised in
// the order they are defined. The bytes are random, so tests compute what they expect from them
// instead of using fixed ciphertexts.
const std::string kSecretBytes = test::random_bytes(32);
const std::string kTeamSecret = test::hex(kSecretBytes);

// Seals `plaintext` the way the desktop program does, under a salt.
EncryptedEnvelope seal(std::string_view plaintext, std::string_view salt,
                       std::string_view secret_bytes = kSecretBytes) {
  // Salt and label both feed the key, so a difference in either gives another key and the envelope
  // no longer opens.
  const std::string key = test::hkdf_sha256(secret_bytes, salt, "aes-256-gcm");
  // The opening code insists on 12 bytes; the "nonce length" case below shows 16 being refused.
  const std::string nonce = test::random_bytes(12);
  return {1, base64(nonce), base64(test::aes_gcm_seal(key, nonce, plaintext))};
}

// Fills the seven fields of SecretEntry and adds `extra`, an unknown key that must be ignored and
// not fail the parse.
const std::string kFullEntry =
    R"({"keyId":"OPENAI_API_KEY","key":"sk-1","description":"d","category":"c","createdBy":"u1",)"
    R"("updatedBy":"u2","updatedAt":"2024-05-01T00:00:00Z","extra":true})";

TEST(DeriveKey, MatchesHkdfOfTheDecodedSecret) {
  auto key = derive_key_with_salt(kTeamSecret, kCurrentSalt);
  ASSERT_TRUE(key.has_value());
  // The salt is spelled out instead of using kCurrentSalt, so changing the constant fails here.
  // Records already sealed under the old value would stop opening with the current key.
  const std::string expected = test::hkdf_sha256(kSecretBytes, "plinth-marrow-k7q3", "aes-256-gcm");
  EXPECT_EQ(std::string(key->begin(), key->end()), expected);

  // Upper-case digits decode to the same bytes ("ab" and "AB" are both 0xAB), so the derived key
  // must not change.
  std::string upper = kTeamSecret;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(derive_key_with_salt(upper, kCurrentSalt), key);
}

TEST(DeriveKey, RefusesSecretsThatAreNotThirtyTwoHexBytes) {
  struct Case {
    std::string secret;
    TeamCryptoError::Kind kind;
    std::string message;
  };
  // Digits are checked before length. Cutting to 63 digits leaves an odd count, while adding "ab"
  // gives 66 valid digits, which is 33 bytes. The last two cases swap characters and keep 64 in
  // total, so the complaint is about the character, with its position counted from zero.
  const std::vector<Case> cases = {
      {kTeamSecret.substr(0, 63), TeamCryptoError::Kind::SecretNotHex,
       "team secret is not valid hex: Odd number of digits"},
      {kTeamSecret + "ab", TeamCryptoError::Kind::SecretWrongLength,
       "team secret must be 32 bytes (64 hex chars), got 33 bytes"},
      {"", TeamCryptoError::Kind::SecretWrongLength,
       "team secret must be 32 bytes (64 hex chars), got 0 bytes"},
      {"0g" + kTeamSecret.substr(2), TeamCryptoError::Kind::SecretNotHex,
       "team secret is not valid hex: Invalid character 'g' at position 1"},
      {" " + kTeamSecret.substr(1), TeamCryptoError::Kind::SecretNotHex,
       "team secret is not valid hex: Invalid character ' ' at position 0"},  // not trimmed
  };
  for (const Case& c : cases) {
    auto key = derive_key_with_salt(c.secret, kCurrentSalt);
    ASSERT_FALSE(key.has_value()) << c.secret;
    EXPECT_EQ(key.error().kind(), c.kind);
    EXPECT_EQ(key.error().message(), c.message);
  }
  // The loop has already shown that this input fails, so error() can be read without another
  // check.
  EXPECT_EQ(derive_key_with_salt(kTeamSecret + "ab", kCurrentSalt).error().debug_string(),
            "SecretWrongLength { got: 33 }");
}

TEST(OpenSecret, OpensUnderCurrentAndLegacySalt) {
  for (std::string_view salt : {kCurrentSalt, kLegacySalt}) {
    // The caller never says which salt was used, so decrypt_secret_for_team has to find the right
    // key itself.
    auto entry = decrypt_secret_for_team(seal(kFullEntry, salt), kTeamSecret);
    ASSERT_TRUE(entry.has_value()) << salt << ": " << entry.error().message();
    EXPECT_EQ(*entry, (SecretEntry{"OPENAI_API_KEY", "sk-1", "d", "c", "u1", "u2", "2024-05-01T00:00:00Z"}));
  }
}

// decrypt_secret tries just the key it is given; the fallback to the legacy salt belongs to
// decrypt_secret_for_team. With the wrong key the GCM tag does not match, which is reported as
// Decrypt.
TEST(OpenSecret, LegacyRecordDoesNotOpenWithCurrentKeyAlone) {
  auto key = derive_key_with_salt(kTeamSecret, kCurrentSalt);
  ASSERT_TRUE(key.has_value());
  auto opened = decrypt_secret(seal(kFullEntry, kLegacySalt), *key);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), TeamCryptoError::Kind::Decrypt);
}

TEST(OpenSecret, FailuresAreReportedInOrder) {
  // One bit of the ciphertext proper flipped.
  EncryptedEnvelope tampered;
  {
    // Sealed by hand because seal() returns base64. Flipping the bit before encoding keeps the
    // base64 valid, so the failure comes from the GCM tag check and not from decoding.
    const std::string key = test::hkdf_sha256(kSecretBytes, kCurrentSalt, "aes-256-gcm");
    const std::string nonce = test::random_bytes(12);
    std::string sealed = test::aes_gcm_seal(key, nonce, kFullEntry);
    sealed[3] = static_cast<char>(sealed[3] ^ 0x01);
    tampered = {1, base64(nonce), base64(sealed)};
  }
  // Supplies valid parts, so that most cases below have a single defect and their message can have
  // one cause.
  auto good = seal(kFullEntry, kCurrentSalt);

  struct Case {
    std::string name;
    EncryptedEnvelope envelope;
    std::string team_secret;
    std::string message;
  };
  // The first case is wrong in three places and must still report the version. In "YR==", R has
  // the value 17 (010001); its low four bits would be lost in a one-byte result and must be zero,
  // so the symbol is refused (82 is ASCII R). Five symbols leave one over, whose six bits cannot
  // fill a byte. "short" has 5 bytes, fewer than the 16-byte tag. Too short, tampered and wrong
  // key share one message.
  const std::vector<Case> cases = {
      {"version first", {2, "not base64!", "not base64!"}, kTeamSecret, "unsupported envelope version 2"},
      // A well-sealed payload under any version but 1 stays closed.
      {"version zero", {0, good.nonce, good.ciphertext}, kTeamSecret, "unsupported envelope version 0"},
      {"version two", {2, good.nonce, good.ciphertext}, kTeamSecret, "unsupported envelope version 2"},
      {"nonce length",
       {1, base64(test::random_bytes(16)), good.ciphertext},
       kTeamSecret,
       "nonce must be 12 bytes, got 16"},
      {"nonce padding", {1, "YQ", good.ciphertext}, kTeamSecret, "base64 decode failed: Invalid padding"},
      {"nonce symbol",
       {1, "YW*=", good.ciphertext},
       kTeamSecret,
       "base64 decode failed: Invalid symbol 42, offset 2."},
      {"non-canonical",
       {1, good.nonce, "YR=="},
       kTeamSecret,
       "base64 decode failed: Invalid last symbol 82, offset 1."},
      {"length", {1, good.nonce, "YWJjZ"}, kTeamSecret, "base64 decode failed: Invalid input length: 5"},
      {"tampered", tampered, kTeamSecret, "AES-GCM decrypt failed (wrong key or corrupt data)"},
      {"shorter than tag",
       {1, good.nonce, base64("short")},
       kTeamSecret,
       "AES-GCM decrypt failed (wrong key or corrupt data)"},
      {"wrong team", good, test::hex(test::random_bytes(32)),
       "AES-GCM decrypt failed (wrong key or corrupt data)"},
  };
  for (const Case& c : cases) {
    auto opened = decrypt_secret_for_team(c.envelope, c.team_secret);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().message(), c.message) << c.name;
  }
}

TEST(OpenSecret, PlaintextMustBeASecretEntry) {
  auto only_id = decrypt_secret_for_team(seal(R"({"keyId":"A"})", kCurrentSalt), kTeamSecret);
  ASSERT_TRUE(only_id.has_value());
  // Fields missing from the JSON take their defaults; `keyId` is the one this test shows to be
  // required.
  EXPECT_EQ(*only_id, SecretEntry{.key_id = "A"});

  auto no_id = decrypt_secret_for_team(seal(R"({"key":"v"})", kCurrentSalt), kTeamSecret);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().kind(), TeamCryptoError::Kind::Json);
  // The missing field is noticed at the closing brace, the 11th character of the text.
  EXPECT_EQ(no_id.error().message(), "secret entry JSON: missing field `keyId` at line 1 column 11");

  auto wrong_type = decrypt_secret_for_team(seal(R"({"keyId":"A","key":5})", kCurrentSalt), kTeamSecret);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().message(),
            "secret entry JSON: invalid type: integer `5`, expected a string at line 1 column 20");
}

TEST(TeamCryptoError, DebugFormsNameTheVariant) {
  EXPECT_EQ(TeamCryptoError::decrypt().debug_string(), "Decrypt");
  EXPECT_EQ(TeamCryptoError::unsupported_version(2).debug_string(), "UnsupportedVersion(2)");
  EXPECT_EQ(TeamCryptoError::nonce_wrong_length(16).debug_string(), "NonceWrongLength { got: 16 }");
  EXPECT_EQ(TeamCryptoError::base64("Invalid padding").debug_string(), "Base64(\"Invalid padding\")");
  // Errors that wrap a lower-level text hand it out through source(); a plain one such as
  // decrypt() has none.
  EXPECT_EQ(TeamCryptoError::base64("Invalid padding").source(), "Invalid padding");
  EXPECT_EQ(TeamCryptoError::decrypt().source(), std::nullopt);
  EXPECT_EQ(TeamCryptoError::cipher_init().message(), "cipher init failed");
  EXPECT_EQ(TeamCryptoError::encrypt().message(), "AES-GCM encrypt failed");
  EXPECT_EQ(TeamCryptoError::nonce("no entropy").message(), "nonce generation failed: no entropy");
  EXPECT_EQ(TeamCryptoError::hkdf_expand().message(), "HKDF expand failed");
}

TEST(ReadEnvelope, ReadsTheThreeRequiredKeys) {
  auto envelope =
      read_encrypted_envelope(R"({"v":1,"nonce":"bm9uY2U=","ciphertext":"Y3Q=","note":"ignored"})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->v, 1u);
  // The values stay base64 text here; decoding happens when the envelope is opened.
  EXPECT_EQ(envelope->nonce, "bm9uY2U=");
  EXPECT_EQ(envelope->ciphertext, "Y3Q=");

  auto missing = read_encrypted_envelope(R"({"v":1,"nonce":"bm9uY2U="})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `ciphertext` at line 1 column 26");

  auto repeated = read_encrypted_envelope(R"({"v":1,"nonce":"a","v":1,"ciphertext":"b"})");
  ASSERT_FALSE(repeated.has_value());
  // Reported at the end of the second key, column 22, even though both values are the same.
  EXPECT_EQ(repeated.error(), "duplicate field `v` at line 1 column 22");

  auto too_big = read_encrypted_envelope(R"({"v":4294967296,"nonce":"a","ciphertext":"b"})");
  ASSERT_FALSE(too_big.has_value());
  // 4294967296 is 2^32, one more than a u32 can hold. It must be refused and not wrap to 0.
  EXPECT_EQ(too_big.error(), "invalid value: integer `4294967296`, expected u32 at line 1 column 15");
}

}  // namespace
}  // namespace quorval::runtime_env::team_crypto
