#pragma once

// The OpenSSL primitives this library needs, behind byte-string signatures.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::runtime_env::crypto {

// HKDF-SHA256 (RFC 5869), extract then expand; none when OpenSSL fails.
std::optional<std::string> hkdf_sha256(std::string_view input_key, std::string_view salt,
                                       std::string_view info, std::size_t length);

// AES-256-GCM without associated data; `sealed` is the ciphertext followed by
// its 16-byte tag. None on any failure (wrong key, altered bytes, too short).
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed);

std::string sha256(std::string_view data);

// Bytes from the operating system's random source; none when it fails.
std::optional<std::string> random_bytes(std::size_t count);

}  // namespace quorval::runtime_env::crypto
