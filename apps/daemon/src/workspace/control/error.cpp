/*
 * Gives a control-store error its two text forms: display() sets a fixed phrase for the kind
 * before the text, while debug() puts the quoted text inside the name from kind_name().
 */
#include "workspace/control/error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace keshd::workspace::control {

std::string_view kind_name(WorkspaceControlError::Kind kind) {
  using K = WorkspaceControlError::Kind;
  switch (kind) {
    case K::WorkspaceNotFound:
      return "WorkspaceNotFound";
    case K::NotFound:
      return "NotFound";
    case K::Io:
      return "Io";
    case K::Parse:
      return "Parse";
    case K::InvalidInput:
      return "InvalidInput";
    case K::ActiveTurn:
      return "ActiveTurn";
  }
  // Reached only by a value outside the enumerators, since each of them returns above. With no
  // default case, a compiler can warn when a new kind is missing here.
  return "Io";
}

std::string WorkspaceControlError::display() const {
  using K = WorkspaceControlError::Kind;
  switch (kind_) {
    case K::WorkspaceNotFound:
      return "workspace not found: " + text_;
    case K::NotFound:
      return "not found: " + text_;
    case K::Io:
      return "io error: " + text_;
    case K::Parse:
      return "parse error: " + text_;
    case K::InvalidInput:
      return "invalid input: " + text_;
    case K::ActiveTurn:
      return "workspace has active turn: " + text_;
  }
  return text_;
}

// Kind NotFound with the text abc gives NotFound("abc").
std::string WorkspaceControlError::debug() const {
  return fmt::format("{}({})", kind_name(kind_), text::debug_quoted(text_));
}

}  // namespace keshd::workspace::control
