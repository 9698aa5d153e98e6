/*
 * Seals text with AES-256-GCM through OpenSSL and opens it again, inflating flagged version-2
 * payloads with zlib. encrypt_blob draws a nonce, passes it to seal and puts the header in front
 * of the result. decrypt_blob checks magic and version, cuts the blob at the fixed header lengths
 * and hands the pieces to aes_decrypt, then to inflate if needed. Failures come back as text
 * starting with "crypto: ".
 */
#include "config/crypto_blob.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <memory>

namespace keshd::config::crypto_blob {
namespace {

constexpr std::string_view kMagic = "KSHC";
constexpr std::size_t kTagBytes = 16;
// 4 + 1 + 12 = 17, which is also the offset where the sealed part starts; the flags byte moves it
// to 18 in version 2.
constexpr std::size_t kV1Header = 17;  // magic, version, nonce
constexpr std::size_t kV2Header = 18;  // magic, version, flags, nonce

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The newest OpenSSL error, or `fallback` when OpenSSL queued none (a failed
// tag check queues nothing).
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Empties the thread's error queue so that a later failure is not reported with a leftover of
  // this one.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Returns the ciphertext with its tag appended, the layout that aes_decrypt splits again.
std::expected<std::string, std::string> seal(std::string_view nonce, std::string_view plaintext,
                                             std::string_view key) {
  const auto failed = [](std::string_view why) {
    return std::unexpected("crypto: AES-GCM encrypt failed: " + openssl_error(why));
  };
  // OpenSSL gets the key as a bare pointer and reads 32 bytes from it, so a shorter key must be
  // refused before that.
  if (key.size() != kKeyBytes)
    return std::unexpected(std::string("crypto: AES-GCM encrypt failed: invalid key length"));
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return failed("cipher context");
  // Three steps in a fixed order: choose the cipher, set the nonce length, then load key and
  // nonce. The length has to be known before the nonce is read.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return failed("cipher init");
  }
  // GCM ciphertext is as long as the plaintext, so 10 bytes need 26 here. Empty plaintext skips
  // the update and yields the tag alone.
  std::string out(plaintext.size() + kTagBytes, '\0');
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(context.get(), bytes(out), &written, bytes(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return failed("encrypt");
  }
  int final_bytes = 0;
  if (EVP_EncryptFinal_ex(context.get(), bytes(out) + written, &final_bytes) != 1) return failed("encrypt");
  // The tag exists only once the final step has run, and goes directly behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes(out) + plaintext.size()) !=
      1) {
    return failed("tag");
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> encrypt_blob(std::string_view plaintext, std::string_view key) {
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(bytes(nonce), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected("crypto: nonce generation failed: " + openssl_error("random source failed"));
  }
  auto sealed = seal(nonce, plaintext, key);
  if (!sealed) return std::unexpected(sealed.error());

  std::string blob;
  // A 10-byte plaintext gives a blob of 17 + 10 + 16 = 43 bytes.
  blob.reserve(plaintext.size() + kV1Header + kTagBytes);
  blob += kMagic;
  blob += '\x01';
  blob += nonce;
  blob += *sealed;
  return blob;
}

std::expected<std::string, std::string> aes_decrypt(std::string_view nonce, std::string_view sealed,
                                                    std::string_view key) {
  const auto failed = [](std::string_view why) {
    return std::unexpected("crypto: AES-GCM decrypt failed: " + openssl_error(why));
  };
  if (key.size() != kKeyBytes)
    return std::unexpected(std::string("crypto: AES-GCM decrypt failed: invalid key length"));
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes is valid and stands for an
  // empty plaintext.
  if (sealed.size() < kTagBytes) return failed("ciphertext shorter than its tag");
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagBytes);
  // Copied because the OpenSSL control call takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));

  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return failed("cipher context");
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return failed("cipher init");
  }
  std::string plaintext(ciphertext.size(), '\0');
  int written = 0;
  if (!ciphertext.empty() && EVP_DecryptUpdate(context.get(), bytes(plaintext), &written, bytes(ciphertext),
                                               static_cast<int>(ciphertext.size())) != 1) {
    return failed("decrypt");
  }
  // The expected tag must be set before the final step, which compares it. Until that step
  // succeeds the decrypted bytes are unauthenticated, so they are returned only after it.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return failed("tag");
  int final_bytes = 0;
  if (EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + written, &final_bytes) != 1) {
    return failed("authentication failed");
  }
  return plaintext;
}

std::expected<std::string, std::string> inflate(std::string_view stream, std::size_t max_bytes) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, without a zlib header or checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    return std::unexpected(std::string("crypto: inflate failed: init"));
  z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = ::inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      // A truncated stream ends up here as Z_BUF_ERROR: the input is used up and a further call
      // can make no progress.
      const std::string why =
          z.msg != nullptr ? z.msg : (status == Z_BUF_ERROR ? "unexpected end of stream" : "corrupt stream");
      inflateEnd(&z);
      return std::unexpected("crypto: inflate failed: " + why);
    }
    const std::size_t produced = sizeof buffer - z.avail_out;
    // `out` never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 20000, a
    // first full chunk of 16384 leaves 3616, and a second full chunk is refused before it is
    // appended.
    if (produced > max_bytes - out.size()) {
      inflateEnd(&z);
      return std::unexpected("crypto: inflate failed: inflated size exceeds " + std::to_string(max_bytes) +
                             " bytes");
    }
    out.append(buffer, produced);
  }
  inflateEnd(&z);
  return out;
}

std::expected<std::string, std::string> decrypt_blob(std::string_view blob, std::string_view key) {
  // Five bytes cover the magic and the version byte read below.
  if (blob.size() < 5)
    return std::unexpected("crypto: blob too short: " + std::to_string(blob.size()) + " bytes");
  if (blob.substr(0, 4) != kMagic) {
    std::string found = "[";
    // Lists the bytes in decimal, so "KSHX" shows as [75, 83, 72, 88].
    for (std::size_t i = 0; i < 4; ++i)
      found += (i == 0 ? "" : ", ") + std::to_string(static_cast<unsigned char>(blob[i]));
    return std::unexpected("crypto: invalid magic: expected KSHC, got " + found + "]");
  }
  const auto version = static_cast<unsigned char>(blob[4]);
  if (version == 1) {
    // Without this check substr could throw on a short blob. A blob of exactly 17 bytes passes,
    // then fails in aes_decrypt for lack of a tag.
    if (blob.size() < kV1Header) {
      return std::unexpected("crypto: v1 blob too short: " + std::to_string(blob.size()) + " bytes");
    }
    return aes_decrypt(blob.substr(5, kNonceBytes), blob.substr(kV1Header), key);
  }
  if (version == 2) {
    if (blob.size() < kV2Header) {
      return std::unexpected("crypto: v2 blob too short: " + std::to_string(blob.size()) + " bytes");
    }
    const auto flags = static_cast<unsigned char>(blob[5]);
    auto payload = aes_decrypt(blob.substr(6, kNonceBytes), blob.substr(kV2Header), key);
    // Only bit 0 is looked at: flags 3 inflates, flags 2 returns the payload as decrypted. A
    // decryption error is passed on unchanged.
    if (!payload || (flags & 1) == 0) return payload;
    return inflate(*payload);
  }
  return std::unexpected("crypto: unsupported version: expected 1 or 2, got " + std::to_string(version));
}

}  // namespace keshd::config::crypto_blob
