#pragma once

// The encrypted file blob: "KSHC", a version byte, then an AES-256-GCM
// sealed payload. Version 1 (the only one written) is
//   "KSHC" | 1 | nonce(12) | ciphertext | tag(16);
// version 2 (read only) has a flags byte after the version, whose bit 0 says
// the payload is a raw DEFLATE stream. The key is always 32 raw bytes. Errors
// are texts that callers show unchanged.

#include <expected>
#include <string>
#include <string_view>

namespace keshd::config::crypto_blob {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;

// Seals `plaintext` into a version-1 blob under a fresh random nonce.
std::expected<std::string, std::string> encrypt_blob(std::string_view plaintext, std::string_view key);

// Opens a version-1 or version-2 blob.
std::expected<std::string, std::string> decrypt_blob(std::string_view blob, std::string_view key);

// AES-256-GCM opening of ciphertext-with-tag under a 12-byte nonce, empty
// associated data.
std::expected<std::string, std::string> aes_decrypt(std::string_view nonce, std::string_view sealed,
                                                    std::string_view key);

// The most a version-2 payload may inflate to: far above any sealed record,
// far below what a small hostile blob could make a reader allocate.
inline constexpr std::size_t kMaxInflatedBytes = 16 * 1024 * 1024;

// Inflates a whole raw DEFLATE stream; an output beyond `max_bytes` fails
// ("crypto: inflate failed: inflated size exceeds {max_bytes} bytes").
std::expected<std::string, std::string> inflate(std::string_view stream,
                                                std::size_t max_bytes = kMaxInflatedBytes);

}  // namespace keshd::config::crypto_blob
