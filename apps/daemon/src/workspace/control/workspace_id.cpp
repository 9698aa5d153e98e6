/*
 * Turns a directory path into a text identifier and back by passing the path's bytes through a
 * small Base64 codec. Both directions end in the same two checks, that the directory exists and
 * that it is not a forbidden one, so an identifier stops decoding once its directory is gone.
 * Decoding tests the alphabet and length first, then UTF-8, and only then asks the file system. No
 * state is kept between calls.
 */
#include "workspace/control/workspace_id.hpp"

#include <array>
#include <system_error>

#include "quorval/types/text.hpp"
#include "workspace/user_home.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
using quorval::types::text::is_valid_utf8;

// A character's index here is its 6-bit value. sextet() is the inverse and must change together
// with this table.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for a character outside the alphabet, "=" included, which is how base64url_decode comes
// to refuse padding.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 3, and 3 bytes give
  // 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned char casts, a byte of 0x80 or more could be sign-extended and overwrite
    // the bits of its neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // For "/tmp" the loop turns "/tm" into "L3Rt" and leaves "p" (0x70), whose bits 011100 and
  // 000000 become "cA".
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Bits already output are not cleared: they shift out at the top, and the mask below ignores
    // them. Only the low `bits` bits are still unread.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero: a text that could only come from a
  // different encoder is refused rather than read loosely.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool is_forbidden_workspace(const fs::path& directory) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(directory, ec), ec);
  if (ec) return false;
  if (resolved == resolved.root_path()) return true;
  auto home = user_home();
  if (!home) return false;
  fs::path home_resolved = fs::weakly_canonical(*home, ec);
  if (ec) return false;
  // Equality only, so folders below the home folder can still be workspaces.
  return resolved == home_resolved;
}

std::expected<std::string, WorkspaceControlError> encode_workspace_path(const fs::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text))
    return std::unexpected(WorkspaceControlError::invalid_input("workspace path is not UTF-8"));
  if (!is_existing_directory(path) || is_forbidden_workspace(path))
    return std::unexpected(WorkspaceControlError::workspace_not_found(text));
  return base64url_encode(text);
}

std::expected<fs::path, WorkspaceControlError> decode_workspace_path(std::string_view identifier) {
  auto bytes = base64url_decode(identifier);
  if (!bytes || !is_valid_utf8(*bytes))
    return std::unexpected(WorkspaceControlError::workspace_not_found(std::string(identifier)));
  fs::path path(*bytes);
  // Checked again here because an identifier may not come from encode_workspace_path, and the
  // directory may have changed since.
  if (!is_existing_directory(path) || is_forbidden_workspace(path))
    return std::unexpected(WorkspaceControlError::workspace_not_found(*bytes));
  return path;
}

}  // namespace keshd::workspace::control
