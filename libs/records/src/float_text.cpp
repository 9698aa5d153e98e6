/*
 * Turns a double into decimal text in two layouts, one that switches to an exponent for very large
 * or small values and one that writes the digits out in full. Both write the sign and deal with
 * zero first, then take digits and exponent from shortest_decimal() and decide only where the
 * point and the padding zeros go. The order matters because the layout code counts from a nonzero
 * leading digit.
 */
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorval::records::detail {
namespace {

// The shortest round-trip digits of |value| and the decimal exponent of the
// last digit: value = digits * 10^exponent.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // d[.ddd]e[+-]xx
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  Decimal result;
  for (char c : mantissa) {
    if (c != '.') result.digits.push_back(c);
  }
  // The printed exponent belongs to the first digit, so it is moved to the last: 1.5 prints as
  // 1.5e+00, which gives digits 15 and exponent 0 - 1 = -1.
  result.exponent = exponent - static_cast<int>(result.digits.size() - 1);
  return result;
}

}  // namespace

void append_shortest_float(std::string& out, double value) {
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  Decimal d = shortest_decimal(value);
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  const int kk = length + k;  // 10^(kk-1) <= value < 10^kk
  // 1e15 has k 15 and kk 16 and is written out with its zeros; 1e16 has kk 17 and stays 1e16.
  if (0 <= k && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has kk -4, so four zeros follow the point; 0.000001 has kk -5 and becomes 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(d.digits[0]);
    out.push_back('.');
    out.append(d.digits, 1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void append_plain_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  Decimal d = shortest_decimal(value);
  const int length = static_cast<int>(d.digits.size());
  const int point = length + d.exponent;  // digits before the decimal point
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
}

}  // namespace quorval::records::detail
