#pragma once

// Sealed files as the desktop program and the cloud write them, made
// directly with libcrypto so the daemon's opening code is checked against an
// independent implementation: team variables ("<key>.enc.json" envelopes
// under a key derived from the 64-hex team secret) and the member's personal
// secrets blob.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fakes/files.hpp"

namespace keshd::test_sealing {

inline std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes");
  }
  return out;
}

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string key(32, '\0');
  const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (ok != 1) throw std::runtime_error("HKDF");
  return key;
}

// AES-256-GCM without associated data: ciphertext followed by the 16-byte tag.
inline std::string aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m) + 16);
  return out;
}

// A team secret as members hold it: 64 hexadecimal digits.
struct TeamSecret {
  std::string bytes = random_bytes(32);
  std::string hex_text() const { return hex(bytes); }
};

// One team variable's envelope file, sealed under the team secret's current key.
inline void write_team_variable(const std::filesystem::path& file, const TeamSecret& secret,
                                std::string_view name, std::string_view value) {
  const std::string key = hkdf_sha256(secret.bytes, "plinth-marrow-k7q3", "aes-256-gcm");
  const std::string nonce = random_bytes(12);
  const std::string plain =
      "{\"keyId\":\"" + std::string(name) + "\",\"key\":\"" + std::string(value) + "\"}";
  test_files::write_file(file, "{\"v\":1,\"nonce\":\"" + base64(nonce) + "\",\"ciphertext\":\"" +
                                   base64(aes_gcm_seal(key, nonce, plain)) + "\"}");
}

// The member's personal store for `brand` under `home`, holding the JSON object `plaintext`.
inline void write_personal_store(const std::filesystem::path& home, std::string_view brand,
                                 std::string_view plaintext) {
  const std::filesystem::path dir = home / ("." + std::string(brand)) / "secrets";
  const std::string master = random_bytes(32);
  const std::string nonce = random_bytes(12);
  test_files::write_file(dir / "master.key", master);
  test_files::write_file(dir / "personal-secrets.json.enc",
                         "{\"nonce_b64\":\"" + base64(nonce) + "\",\"ciphertext_b64\":\"" +
                             base64(aes_gcm_seal(master, nonce, plaintext)) + "\"}");
}

}  // namespace keshd::test_sealing
