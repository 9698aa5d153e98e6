/*
 * Decides which slugs may be published or installed, and brings slugs to Unicode normal form NFC.
 * The publishable check decodes the slug one character at a time, then applies the rules that need
 * the whole slug: minimum length, last character, Windows device names and NFC. Installing accepts
 * those slugs and also a plain ASCII form with fewer conditions. validate_skill_slug turns a
 * refusal into a message.
 */
#include "quorval/skillpack/slug.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <optional>

namespace quorval::skillpack::slug {
namespace {

constexpr std::size_t kMaxChars = 64;
constexpr std::size_t kMinChars = 2;
// Not implied by the character limit: 64 characters of four bytes each make 256 bytes, one too
// many.
constexpr std::size_t kMaxBytes = 255;

constexpr std::array<std::string_view, 22> kWindowsReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Decodes the UTF-8 character at the start of `text` and removes it;
// nullopt on ill-formed input.
std::optional<char32_t> next_char(std::string_view& text) {
  // `text` must not be empty, as its first byte is read unchecked; the caller's loop ends before
  // that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  int need = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    text.remove_prefix(1);
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    value = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    value = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    value = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < static_cast<std::size_t>(need) + 1) return std::nullopt;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // U+10FFFF are refused too. A good case is E2 82 AC: 2, then 0x82, then 0x20AC, which is at
  // least 0x800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(need) + 1);
  return value;
}

// Covers control characters, no-break and ideographic spaces, zero-width characters, line and
// paragraph separators, bidirectional controls and the byte order mark; these are invisible or
// change how the text around them is shown.
bool is_forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || (c >= 0x200B && c <= 0x200D) || c == 0x2028 ||
         c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x3000 ||
         c == 0xFEFF;
}

bool is_lower_or_digit(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Sizes are bytes here, equal to characters because only ASCII passes. A trailing hyphen is
// accepted, so "ab-" can be installed though it cannot be published.
bool has_plain_ascii_form(std::string_view slug) {
  if (slug.size() < kMinChars || slug.size() > kMaxChars) return false;
  if (!is_lower_or_digit(static_cast<unsigned char>(slug[0]))) return false;
  for (const char c : slug.substr(1)) {
    if (!is_lower_or_digit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool skill_slug_is_publishable(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxBytes) return false;
  std::size_t count = 0;
  for (std::string_view rest = slug; !rest.empty();) {
    const auto c = next_char(rest);
    if (!c || ++count > kMaxChars || is_forbidden(*c)) return false;
    if (*c < 0x80 && !is_lower_or_digit(*c) && *c != '-') return false;
    if (count == 1 && *c == '-') return false;
  }
  // Comparing the last byte is enough, since no byte of a multi-byte UTF-8 character equals '-'.
  if (count < kMinChars || slug.back() == '-') return false;
  // A slug must already be in NFC: "e" followed by U+0301 composes to one character, differs from
  // the input and is refused.
  return !is_windows_reserved(slug) && skill_slug_nfc(slug) == slug;
}

bool skill_slug_is_installable(std::string_view slug) {
  return skill_slug_is_publishable(slug) || has_plain_ascii_form(slug);
}

bool is_windows_reserved(std::string_view slug) {
  // Only the part before the first dot counts, so "Con.txt" is compared as "con"; without a dot
  // the whole slug is the stem.
  const std::string_view stem = slug.substr(0, slug.find('.'));
  for (const std::string_view name : kWindowsReserved) {
    if (stem.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < stem.size() && same; ++i) {
      const char c = stem[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == name[i];
    }
    if (same) return true;
  }
  return false;
}

std::expected<void, std::string> validate_skill_slug(std::string_view slug) {
  if (skill_slug_is_installable(slug)) return {};
  // Reached only for slugs that cannot be installed, to pick the more specific message: "con.txt"
  // fails on its dot but is reported as reserved.
  if (is_windows_reserved(slug)) return std::unexpected(std::string(kReservedOnWindowsText));
  return std::unexpected(std::string(kInvalidSlugText));
}

std::string skill_slug_nfc(std::string_view slug) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // When ICU reports an error the input comes back unchanged, so callers get no sign of the
  // failure.
  if (U_FAILURE(status)) return std::string(slug);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(slug.data(), slug.size()));
  const icu::UnicodeString normalized = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::string(slug);
  std::string bytes;
  normalized.toUTF8String(bytes);
  return bytes;
}

}  // namespace quorval::skillpack::slug
