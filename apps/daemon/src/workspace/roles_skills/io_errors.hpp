#pragma once

// The control store's Io errors of role and skill work: the system's own
// wording of a failed call, or of a file read that failed.

#include <system_error>

#include "quorval/fileio/read.hpp"
#include "workspace/control/error.hpp"

namespace keshd::workspace::roles_skills {

// Io "<description> (os error <n>)".
control::WorkspaceControlError io_error(const std::error_code& error);

// Io with the system's wording, or the reader's own for a file that is not
// regular, too large or not UTF-8.
control::WorkspaceControlError io_error(const quorval::fileio::ReadError& error);

// Io "home directory not found".
control::WorkspaceControlError home_not_found();

}  // namespace keshd::workspace::roles_skills
