/*
 * Both overloads build the Io kind of error; the one for system errors first turns the code into
 * text with os_error_text.
 */
#include "runtime/supervisor/skill_io.hpp"

#include <string>

#include "core/error.hpp"

namespace keshd::runtime::supervisor {

WorkspaceControlError skill_io(const std::error_code& error) {
  return WorkspaceControlError::io(os_error_text(error));
}

WorkspaceControlError skill_io(std::string_view detail) {
  return WorkspaceControlError::io(std::string(detail));
}

}  // namespace keshd::runtime::supervisor
