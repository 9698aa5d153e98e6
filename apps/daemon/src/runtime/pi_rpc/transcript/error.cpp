/*
 * Maps each transcript error kind to a one-line message; only Io and InvalidJsonl add a field,
 * `detail` and `line`, so those must be filled in for these kinds.
 */
#include "runtime/pi_rpc/transcript/error.hpp"

#include <fmt/format.h>

namespace keshd::runtime::pi_rpc::transcript {

std::string TranscriptError::display() const {
  switch (kind) {
    case TranscriptErrorKind::NotPiSession:
      return "not a pi session";
    case TranscriptErrorKind::OutsideSessionsDir:
      return "pi session file is outside the sessions directory";
    case TranscriptErrorKind::MissingFile:
      return "pi session file not found";
    case TranscriptErrorKind::Io:
      return fmt::format("failed to read pi session file: {}", detail);
    case TranscriptErrorKind::InvalidJsonl:
      return fmt::format("invalid JSON on line {} of pi session file", line);
    case TranscriptErrorKind::NotFound:
      return "no pi transcript found";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled kind.
  return "no pi transcript found";
}

}  // namespace keshd::runtime::pi_rpc::transcript
