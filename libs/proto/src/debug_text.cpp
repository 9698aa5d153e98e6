/*
 * Builds debug text for strings and floating-point numbers. Text is quoted and escaped one byte at
 * a time, while both float widths share one template that picks plain or exponent notation by
 * magnitude and then tidies what to_chars wrote.
 */
#include "quorval/proto/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace quorval::proto {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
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
      case '\0':
        out += "\\0";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

namespace {

// Shortest text that reads back as the same number: "1.0", "0.25", "1e20",
// "1.5e-7", "NaN", "inf".
template <class T>
std::string float_text(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const T magnitude = std::fabs(value);
  char buf[64];
  // Zero is kept out of exponent form and ends as "0.0".
  const bool scientific = magnitude != 0 && (magnitude < T(1e-4) || magnitude >= T(1e16));
  const auto format = scientific ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string text(buf, result.ptr);
  if (scientific) {
    // to_chars writes "1.5e+16" and "1e-07"; drop the plus sign and leading zeros.
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    // Stops at one digit so that an exponent of zeros would not vanish; "07" becomes "7".
    while (exponent.size() > 1 && exponent[0] == '0')
      exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  // A whole number such as 3 comes out of to_chars as "3" and gets ".0" to still read as a float.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Formatted as float, since widening first would turn 0.1f into "0.10000000149011612".
std::string debug_float(float value) {
  return float_text(value);
}
std::string debug_double(double value) {
  return float_text(value);
}

}  // namespace quorval::proto
