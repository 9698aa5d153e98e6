/*
 * Parses two version texts and orders them field by field. is_newer prepares both sides, then
 * compares major, minor, patch, the pre-release list and finally the build list, stopping at the
 * first difference. Parsed versions hold views into the caller's text, so nothing here may outlive
 * that text. A text that breaks the grammar yields no version, and then neither side counts as
 * newer.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace keshd::update {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers rely on this to reject stray dots.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A major, minor or patch number: digits, no leading zero unless "0".
std::optional<std::uint64_t> core_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // A number too large for 64 bits makes from_chars report an error, so the whole version is
  // refused instead of wrapping around.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

std::optional<Version> parse(std::string_view text) {
  Version version;
  // The build part is cut off first because it may contain "-": in "1.0.0+a-b" the dash belongs to
  // the build and must not start a pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build = split_dots(text.substr(plus + 1));
    for (std::string_view id : version.build) {
      if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single pre-release identifier "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre = split_dots(text.substr(dash + 1));
    for (std::string_view id : version.pre) {
      if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return std::nullopt;
      // Numeric pre-release identifiers may not have leading zeros, which compare_digits needs in
      // order to judge by length. Build identifiers are exempt, so "+001" is accepted.
      if (is_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = core_number(core[0]);
  auto minor = core_number(core[1]);
  auto patch = core_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major, version.minor = *minor, version.patch = *patch;
  return version;
}

// Digit strings as numbers of any length: fewer digits is lower, then as text.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Holds only without leading zeros: "9" is below "10" because one digit is fewer than two,
  // although it is greater as text.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) return compare_digits(a, b);
  // A numeric identifier ranks below one with letters or dashes, so 1.0.0-1 is older than
  // 1.0.0-alpha.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// When one list is empty the sizes are compared in reverse: a release against "alpha.1" compares 2
// with 0 and comes out greater. Two releases compare equal.
std::strong_ordering compare_pre(const std::vector<std::string_view>& a,
                                 const std::vector<std::string_view>& b) {
  // A release is above its pre-releases.
  if (a.empty() || b.empty()) return b.size() <=> a.size();
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto order = compare_pre_identifier(a[i], b[i]); order != 0) return order;
  }
  // With all shared identifiers equal, the longer list is higher: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

// Keeps the last digit, so "000" becomes "0". An empty text stays empty and therefore ranks below
// "0".
std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0')
    digits.remove_prefix(1);
  return digits;
}

// Numbers are compared by value first, so "007" is below "10", and by written length only when the
// values are equal.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = a.empty() || is_digits(a);
  const bool b_numeric = b.empty() || is_digits(b);
  if (a_numeric && b_numeric) {
    if (auto order = compare_digits(without_leading_zeros(a), without_leading_zeros(b)); order != 0) {
      return order;
    }
    return a.size() <=> b.size();  // "0" < "00"
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Takes copies because an empty list gets a placeholder identifier. That makes 1.0.0 older than
// 1.0.0+0, while two versions without metadata remain equal.
std::strong_ordering compare_build(std::vector<std::string_view> a, std::vector<std::string_view> b) {
  // No build metadata reads as one empty numeric identifier, below any metadata.
  if (a.empty()) a.push_back("");
  if (b.empty()) b.push_back("");
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto order = compare_build_identifier(a[i], b[i]); order != 0) return order;
  }
  return a.size() <=> b.size();
}

std::optional<Version> prepare(std::string_view text) {
  return parse(text::strip_leading_v(text::trim(text)));
}

}  // namespace

bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = prepare(candidate);
  const auto b = prepare(current);
  // An unreadable version on either side answers false in both directions, so false does not mean
  // that `current` is at least as new.
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  if (auto order = compare_pre(a->pre, b->pre); order != 0) return order > 0;
  return compare_build(a->build, b->build) > 0;
}

}  // namespace keshd::update
