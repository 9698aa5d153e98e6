/*
 * Decodes bytes as UTF-8 without assuming they are well formed, and builds checking, repair,
 * trimming and word splitting on that. Those functions measure the bytes at a position with
 * maximal_subpart, mostly through sequence_length, and decode runs only on a sequence found
 * complete. Trimming and splitting return views, so the caller's text must outlive them. The line
 * break and quoting helpers can go byte by byte, because ASCII bytes never occur inside a longer
 * UTF-8 sequence.
 */
#include "quorval/types/text.hpp"

#include <cstdio>

namespace quorval::types::text {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Bytes of the longest prefix at `pos` that could still start a character;
// an ill-formed run of that length is replaced by one U+FFFD.
std::size_t maximal_subpart(std::string_view s, std::size_t pos, std::size_t& needed) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  // These bounds apply to the second byte only. The special cases below exclude overlong forms
  // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) {
    needed = 1;
    return 1;
  }
  if (in(lead, 0xC2, 0xDF)) {
    needed = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    needed = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    needed = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // This byte cannot start a character. A needed length of 0 never equals the returned 1, so
    // callers see it as ill-formed.
    needed = 0;
    return 1;
  }
  std::size_t len = 1;
  // Stops at the first byte that does not fit: E2 82 41 gives 2 of 3 needed, and 41 is then read
  // on its own.
  while (len < needed && pos + len < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos + len]);
    if (!(len == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF))) break;
    ++len;
  }
  return len;
}

// Length of the well-formed sequence at `pos`, 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  std::size_t needed = 0;
  const std::size_t len = maximal_subpart(s, pos, needed);
  return len == needed ? len : 0;
}

// Needs a len confirmed by sequence_length, as nothing is checked here. E2 80 A8 gives 0x2000 | 0
// | 0x28, which is U+2028.
char32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

std::size_t white_prefix(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = sequence_length(s, begin);
    if (len == 0 || !is_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  return begin;
}

std::size_t end_without_white(std::string_view s, std::size_t begin) {
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes to a possible lead, at most four bytes in all and never
    // before begin.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    const std::size_t len = sequence_length(s, start);
    // The sequence must reach exactly to end: a space followed by a stray 80 measures 1 against 2,
    // so both bytes stay.
    if (len != end - start || !is_white_space(decode(s, start, len))) break;
    end = start;
  }
  return end;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = sequence_length(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t needed = 0;
    const std::size_t len = maximal_subpart(s, pos, needed);
    if (len == needed) {
      out.append(s.substr(pos, len));
    } else {
      // One mark replaces the whole partial run. The length is at least 1 even here, so the loop
      // always advances.
      out.append("\xEF\xBF\xBD");
    }
    pos += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const std::size_t begin = white_prefix(s);
  // For all-white text begin is already the size, so the result is empty.
  return s.substr(begin, end_without_white(s, begin) - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = sequence_length(s, pos);
    const bool white = len > 0 && is_white_space(decode(s, pos, len));
    if (white && piece_start != std::string_view::npos) {
      pieces.push_back(s.substr(piece_start, pos - piece_start));
      piece_start = std::string_view::npos;
    } else if (!white && piece_start == std::string_view::npos) {
      piece_start = pos;
    }
    // An ill-formed byte counts as part of a word and is passed one byte at a time.
    pos += len > 0 ? len : 1;
  }
  // A word that reaches the end has no white space after it to close it.
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

std::string_view trim_end(std::string_view s) {
  return s.substr(0, end_without_white(s, 0));
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR directly before an LF goes: CR CR LF becomes CR LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace quorval::types::text
