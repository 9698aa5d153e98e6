/*
 * Settles where the root token and port files lie, and reads or writes them. A usable token file
 * is read through one open descriptor, checked and kept, while something unsuitable at its path is
 * replaced by a fresh random token. Token failures go back to the caller as text, whereas port
 * file failures are just logged. Both writers create the parent folder first and then replace the
 * file as a whole.
 */
#include "http/server/run_files.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::http::server {
namespace {

constexpr std::string_view kLogTarget = "keshd::http::server";
constexpr std::size_t kTokenBytes = 32;

// Three bytes become four characters of 6 bits; a rest of one byte gives two and a rest of two
// gives three, the missing low bits being zero. The single byte 0xFF becomes "_w".
std::string base64url_unpadded(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length: 32 bytes give (128 + 2) / 3 = 43, which is ten groups of four
  // and three for the last two bytes.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += kAlphabet[(value >> 6) & 63];
    out += kAlphabet[value & 63];
  }
  if (size - i == 1) {
    const unsigned value = bytes[i] << 16;
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += kAlphabet[(value >> 6) & 63];
  }
  return out;
}

// Folders above a file of the run directory hold credentials: owner-only.
std::error_code make_parent(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  // A bare file name has no folder part, so there is nothing to create.
  if (parent.empty()) return {};
  return private_dir::create(parent);
}

// A file of a root token is a few dozen bytes; anything past this is none.
constexpr std::size_t kMaxTokenFileBytes = 4096;

std::string read_error_text(const quorval::fileio::ReadError& error) {
  return error.is_system_error() ? os_error_text(error.code) : error.message();
}

// What stands at the token path and is no token file to read: replaced by a
// new one rather than followed, opened or read into memory.
bool replaced_by_a_new_token(quorval::fileio::ReadErrorKind kind) {
  using Kind = quorval::fileio::ReadErrorKind;
  return kind == Kind::NotFound || kind == Kind::Symlink || kind == Kind::NotRegular;
}

std::expected<std::string, std::string> write_new_token(const std::filesystem::path& path) {
  if (const std::error_code error = make_parent(path)) return std::unexpected(os_error_text(error));
  std::string token = random_token();
  if (auto written = quorval::fileio::replace_file(path, token); !written)
    return std::unexpected(os_error_text(written.error()));
  return token;
}

}  // namespace

RunFiles resolve_run_files(const ::keshd::config::HttpConfig& http, const Layout& layout) {
  // The two keys are independent: setting one leaves the other file at its default place in the
  // layout.
  return {
      .token_file = http.token_file ? std::filesystem::path(*http.token_file) : layout.http_token_file(),
      .port_file = http.port_file ? std::filesystem::path(*http.port_file) : layout.http_port_file(),
  };
}

std::string random_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  // Without a working random source no token would be secret.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::terminate();
  return base64url_unpadded(bytes.data(), bytes.size());
}

std::expected<std::string, std::string> load_or_init_root_token(const std::filesystem::path& path) {
  // The checks, the read and the mode change below use this one descriptor, so they concern the
  // same file even if the path is replaced meanwhile.
  auto file = quorval::fileio::open_regular(path, {.follow_symlink = false});
  if (!file) {
    if (!replaced_by_a_new_token(file.error().kind)) return std::unexpected(read_error_text(file.error()));
    return write_new_token(path);
  }
  if (file->status.st_size > static_cast<off_t>(kMaxTokenFileBytes)) return write_new_token(path);
  // The limit is given again because the file may have grown since its size was taken; that case
  // ends in a new token too.
  auto text = quorval::fileio::read_all(file->fd.get(), kMaxTokenFileBytes);
  if (!text) {
    if (text.error() == std::errc::file_too_large) return write_new_token(path);
    return std::unexpected(os_error_text(text.error()));
  }
  if (!quorval::types::text::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  // A view into text, so it is copied into a string of its own on return.
  const std::string_view token = text::trim(*text);
  if (token.empty()) return std::unexpected(fmt::format("token file {} is empty", text::path_text(path)));
  // Kept, and owner-only whatever an older build or a user left.
  if ((file->status.st_mode & 07777) != 0600 && ::fchmod(file->fd.get(), 0600) != 0) {
    const std::error_code error(errno, std::system_category());
    return std::unexpected(os_error_text(error));
  }
  return std::string(token);
}

void write_port_file(const std::filesystem::path& path, std::uint16_t port) {
  if (const std::error_code error = make_parent(path)) {
    log::warn(kLogTarget, fmt::format("create port_file parent failed: {}", os_error_text(error)));
    return;
  }
  // Readable by other users, unlike the token, as a port is no secret: with a umask of 022 the
  // mode becomes 0644.
  const quorval::fileio::AtomicOptions options{.mode = 0666, .umask_applies = true};
  if (auto written = quorval::fileio::replace_file(path, fmt::format("{}\n", port), options); !written) {
    log::warn(kLogTarget, fmt::format("write port_file {} failed: {}", text::path_text(path),
                                      os_error_text(written.error())));
  }
}

}  // namespace keshd::http::server
