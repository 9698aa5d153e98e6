#pragma once

// The two files through which local programs find the HTTP API:
//   - the root token: 32 random bytes in URL-safe Base64 without padding
//     (43 characters), no line end, mode 0600;
//   - the port file: the bound port in decimal and one line feed, mode 0666
//     less the umask.
// Both are replaced atomically (a reader sees the old file or the new one,
// never a mix), and missing folders above them are made owner-only. By
// default they lie in the run directory; the `token_file` and `port_file`
// keys of the `http` table move them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/http_config.hpp"
#include "core/layout.hpp"

namespace keshd::http::server {

struct RunFiles {
  std::filesystem::path token_file;
  std::filesystem::path port_file;
};

RunFiles resolve_run_files(const ::keshd::config::HttpConfig& http, const Layout& layout);

// A fresh token from the operating system's random source.
std::string random_token();

// Writes a fresh root token to `path`; the token, or the failing step's error.
std::expected<std::string, std::error_code> write_root_token(const std::filesystem::path& path);

// Never fails its caller: a failure is logged at warn level ("create
// port_file parent failed: {}", "write port_file {} failed: {}").
void write_port_file(const std::filesystem::path& path, std::uint16_t port);

}  // namespace keshd::http::server
