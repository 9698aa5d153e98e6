#include "backend/error.hpp"

#include <cstdio>

#include "../error.hpp"  // the daemon-wide error helpers, not backend/error.hpp

namespace keshd::backend::error {
namespace {

// A text in double quotes with quotes, backslashes and control characters
// escaped, as debug forms show texts.
std::string quoted(const std::string& text) {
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

// None, or Some("code").
std::string code_debug(const std::optional<std::string>& code) {
  return code ? "Some(" + quoted(*code) + ")" : "None";
}

struct Display {
  std::string operator()(const backend_error::Auth& e) const { return "auth error: " + e.message; }
  std::string operator()(const backend_error::Validation& e) const {
    return "validation error: " + e.message;
  }
  std::string operator()(const backend_error::NotFound& e) const { return "not found: " + e.message; }
  std::string operator()(const backend_error::Provider& e) const {
    return e.provider + " provider error: " + code_debug(e.code) + ": " + e.message;
  }
  std::string operator()(const backend_error::Config& e) const { return "config error: " + e.message; }
  std::string operator()(const backend_error::Io& e) const { return "io error: " + os_error_text(e.error); }
  std::string operator()(const backend_error::Json& e) const { return "json error: " + e.message; }
};

}  // namespace

std::string BackendError::message() const {
  return std::visit(Display{}, value_);
}

}  // namespace keshd::backend::error
