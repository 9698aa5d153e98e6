#pragma once

// The two files through which local programs find the HTTP API:
//   - the root token: kept across restarts, so local clients that read it
//     once keep working; a new one is 32 random bytes in URL-safe Base64
//     without padding (43 characters), no line end, mode 0600;
//   - the port file: the bound port in decimal and one line feed, mode 0666
//     less the umask.
// Both are written atomically (a reader sees the old file or the new one,
// never a mix), and missing folders above them are made owner-only. By
// default they lie in the run directory; the `token_file` and `port_file`
// keys of the `http` table move them.
//
// load_or_init_root_token(path):
//   path holds                                  result
//   nothing (or a link, dangling or not)        a new token written there
//   a FIFO, socket or device                    a new token written there
//   a regular file over 4 KiB                   a new token written there
//   a regular file                              its text trimmed, the file
//                                               made 0600 and kept
//   only white space                            "token file {} is empty"
//   bytes that are not UTF-8, a folder, an      the failure's text; the
//   unreadable file                             file is left as it is
// The token file is read only as a regular file and never through a link: a
// link or special file planted there is replaced, not followed.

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

// The root token, read from `path` or written there new (see above); the
// failure's text otherwise.
std::expected<std::string, std::string> load_or_init_root_token(const std::filesystem::path& path);

// Never fails its caller: a failure is logged at warn level ("create
// port_file parent failed: {}", "write port_file {} failed: {}").
void write_port_file(const std::filesystem::path& path, std::uint16_t port);

}  // namespace keshd::http::server
