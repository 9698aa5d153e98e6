#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace quorval::skillpack {

// The error of a skill-pack file operation: the system's code and text for
// the step that failed, or one of this library's own texts with a fitting
// generic code (not found, invalid data, ...).
struct IoError {
  std::error_code code;
  std::string message;

  bool operator==(const IoError&) const = default;

  static IoError from_code(std::error_code code) { return IoError{code, code.message()}; }
  static IoError from_errno(int err) { return from_code(std::error_code(err, std::system_category())); }
  static IoError last_errno() { return from_errno(errno); }
  static IoError with_text(std::errc code, std::string text) {
    return IoError{std::make_error_code(code), std::move(text)};
  }
};

}  // namespace quorval::skillpack
