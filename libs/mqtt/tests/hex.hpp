/*
 * Converts between raw bytes and readable hex, so tests can state wire data as text and failures
 * can print it.
 */
#pragma once

// Byte strings written as hex ("30 07 00 03") and shown as hex on failure.

#include <cstdio>
#include <string>
#include <string_view>

namespace quorval::mqtt::test_hex {

inline std::string bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    // Anything but a hex digit is skipped, even between the two digits of a byte. A last digit
    // without a partner adds nothing: "30 7" gives one byte.
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view data) {
  std::string out;
  char two[4];
  // Unsigned, so that FF is not sign-extended to FFFFFFFF and cut to fit `two`.
  for (unsigned char c : data) {
    std::snprintf(two, sizeof two, "%02X", c);
    if (!out.empty()) out.push_back(' ');
    out += two;
  }
  return out;
}

}  // namespace quorval::mqtt::test_hex
