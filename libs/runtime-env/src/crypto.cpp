/*
 * Wraps OpenSSL for key derivation, authenticated decryption, hashing and random bytes, passing
 * binary data in std::string and std::string_view. The functions share no state: each creates what
 * it needs, and smart pointers free the OpenSSL objects on every return path. Where a result is
 * optional, none stands for any failure, without saying which step failed.
 */
#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace quorval::runtime_env::crypto {
namespace {

// One deleter serves all three handle types; overload resolution picks the matching free function.
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

constexpr std::size_t kTagSize = 16;

// OpenSSL takes non-const pointers for input parameters it only reads.
void* mutable_bytes(std::string_view s) {
  return const_cast<char*>(s.data());
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> hkdf_sha256(std::string_view input_key, std::string_view salt,
                                       std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  // These parameters hold pointers, not copies, so digest and the caller's views must stay alive
  // until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_bytes(input_key), input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The buffer size tells HKDF how much to produce. SHA-256 output is capped at 255 blocks of 32
  // bytes, 8160 in all; a longer request gives none.
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed) {
  // The tag is the tail of the sealed bytes: 20 bytes split into 4 of ciphertext and 16 of tag.
  // Exactly 16 bytes is valid and means an empty plaintext.
  if (key.size() != 32 || sealed.size() < kTagSize) return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  const std::string_view tag = sealed.substr(sealed.size() - kTagSize);
  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the nonce is read at the length set before.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return std::nullopt;
  }
  std::string plain(ciphertext.size() + kTagSize, '\0');
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1) {
    return std::nullopt;
  }
  // The expected tag has to be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, mutable_bytes(tag)) != 1)
    return std::nullopt;
  int final_written = 0;
  // Decrypted bytes are unauthenticated until this succeeds, so a wrong key or altered data
  // returns none and never the partial plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &final_written) != 1) {
    return std::nullopt;
  }
  // Drops the spare tag-sized room, leaving the plaintext length.
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

// Returns 32 raw bytes, not hex text; workspace_key turns the first 8 into 16 digits.
std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(),
             nullptr);
  return digest;
}

std::optional<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::nullopt;
  return out;
}

}  // namespace quorval::runtime_env::crypto
