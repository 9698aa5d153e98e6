/*
 * Wraps failures of file work as the control store's Io errors.
 */
#include "workspace/roles_skills/io_errors.hpp"

#include "core/error.hpp"

namespace keshd::workspace::roles_skills {

control::WorkspaceControlError io_error(const std::error_code& error) {
  return control::WorkspaceControlError::io(os_error_text(error));
}

// A system failure goes through the overload above, so a failed read is worded like any other
// failed call.
control::WorkspaceControlError io_error(const quorval::fileio::ReadError& error) {
  if (error.is_system_error()) return io_error(error.code);
  return control::WorkspaceControlError::io(error.message());
}

control::WorkspaceControlError home_not_found() {
  return control::WorkspaceControlError::io("home directory not found");
}

}  // namespace keshd::workspace::roles_skills
