/*
 * Parses a marketplace search query string into optional filters. The query is cut at each "&" and
 * then at the first "=", and only then are name and value decoded, so escaped separators stay part
 * of the text. Text filters are stored as decoded, while the limit must also pass a strict number
 * check. The first error ends the parse and no partial result is returned.
 */
#include "backend/records/marketplace.hpp"

#include <limits>

#include "quorval/types/text.hpp"

namespace keshd::backend::records {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" is kept literally.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A.
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Repair waits until all bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return quorval::types::text::lossy_utf8(bytes);
}

std::expected<std::uint32_t, std::string> read_limit(std::string_view text) {
  if (text.empty()) return std::unexpected("limit: cannot parse integer from empty string");
  std::uint64_t value = 0;
  // Checking all digits first makes "99999999999x" report an invalid digit rather than a number
  // too large.
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("limit: invalid digit found in string");
  }
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("limit: number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

// The text filter a parameter name sets; none for "limit" and unknown names.
std::optional<std::string>* text_filter(MarketplaceSearch& search, std::string_view name) {
  if (name == "q") return &search.q;
  if (name == "category") return &search.category;
  if (name == "cursor") return &search.cursor;
  return nullptr;
}

std::string duplicate(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

}  // namespace

std::expected<MarketplaceSearch, std::string> read_marketplace_search(std::string_view query) {
  MarketplaceSearch search;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;

    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    // A name without "=" counts as given with empty text, so a bare "limit" fails as an empty
    // number.
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

    if (std::optional<std::string>* filter = text_filter(search, name)) {
      // Presence counts, not content: "q=&q=a" is a duplicate.
      if (filter->has_value()) return std::unexpected(duplicate(name));
      *filter = std::move(value);
    } else if (name == "limit") {
      if (search.limit) return std::unexpected(duplicate(name));
      auto limit = read_limit(value);
      if (!limit) return std::unexpected(std::move(limit.error()));
      search.limit = *limit;
    }
  }
  return search;
}

}  // namespace keshd::backend::records
