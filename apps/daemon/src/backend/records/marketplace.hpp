#pragma once

// The filters of a skill marketplace search, read from the query string of
// the team HTTP API's search route (HTML form encoding).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::backend::records {

// Every filter is optional. A parameter given with an empty value ("q=") is
// present with empty text; users pass on only non-empty texts.
struct MarketplaceSearch {
  std::optional<std::string> q;  // search words
  std::optional<std::string> category;
  std::optional<std::string> cursor;  // from a previous page of results
  std::optional<std::uint32_t> limit;

  bool operator==(const MarketplaceSearch&) const = default;
};

// Reads the query part of a request URL (what follows the first "?"; empty
// gives no filters). Names and values are form-decoded ("+" is a space,
// percent escapes are decoded, a "%" that starts no escape stays as it is,
// bytes that are not UTF-8 become U+FFFD). Unknown parameters are ignored.
// Errors name the parameter: "duplicate field `q`", or for a limit that is
// not an unsigned 32-bit decimal number "limit: invalid digit found in
// string", "limit: cannot parse integer from empty string" or "limit: number
// too large to fit in target type".
std::expected<MarketplaceSearch, std::string> read_marketplace_search(std::string_view query);

}  // namespace keshd::backend::records
