#pragma once

// What can go wrong in a transcript export. NotPiSession and MissingFile
// only ever make the export skip a binding; the others can end it.

#include <cstddef>
#include <string>

namespace keshd::runtime::pi_rpc::transcript {

enum class TranscriptErrorKind {
  NotPiSession,        // the binding's session id is not "pi:" and a path
  OutsideSessionsDir,  // the session file lies outside the sessions folder
  MissingFile,         // the session file is not a regular file
  Io,                  // the session file could not be read (`detail`)
  InvalidJsonl,        // a line that starts like JSON does not parse (`line`)
  NotFound,            // no transcript could be exported
};

struct TranscriptError {
  TranscriptErrorKind kind = TranscriptErrorKind::NotFound;
  std::string detail;    // Io: the system's message
  std::size_t line = 0;  // InvalidJsonl: 1-based

  std::string display() const;
  bool operator==(const TranscriptError&) const = default;
};

}  // namespace keshd::runtime::pi_rpc::transcript
