/*
 * Writes text as a quoted JSON literal byte by byte, so UTF-8 sequences pass through unchanged.
 */
#include "mqtt/supervisor/json_text.hpp"

#include <cstdio>

namespace keshd::mqtt::supervisor {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      // A tab comes out as a backslash and u0009.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace keshd::mqtt::supervisor
