/*
 * Finds the first version number in free text and compares two such texts. Each white-space piece
 * loses its prefix and suffix and is read as up to three decimal numbers; a text without one gives
 * nullopt, which makes version_ge false.
 */
#include "quorval/runtime_env/version.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "text.hpp"

namespace quorval::runtime_env::version {
namespace {

std::optional<std::uint64_t> decimal(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports a number above 64 bits as an error, so it is refused, not wrapped.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<Semver> parse_piece(std::string_view piece) {
  piece = text::trim(piece);
  while (!piece.empty() && piece.front() == 'v')
    piece.remove_prefix(1);
  // "1.2.3-rc1" is cut to "1.2.3", so a pre-release compares equal to its release.
  piece = piece.substr(0, piece.find_first_of("-+,)("));
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = piece.find('.');
    auto value = decimal(piece.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    // Absent parts stay 0: "v18" gives 18.0.0.
    if (dot == std::string_view::npos) break;
    piece.remove_prefix(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
  for (std::string_view piece : text::split_white_space(text)) {
    if (auto version = parse_piece(piece)) return version;
  }
  return std::nullopt;
}

bool version_ge(std::string_view a, std::string_view b) {
  auto left = parse_semver(a);
  auto right = parse_semver(b);
  return left && right && *left >= *right;
}

}  // namespace quorval::runtime_env::version
