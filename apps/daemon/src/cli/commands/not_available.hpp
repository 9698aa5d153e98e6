#pragma once

// The handlers of commands whose subsystem is not built yet. Each command
// moves to its real handler when that subsystem lands.

#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/outcome.hpp"

namespace keshd::cli::commands {

// "<command> is not available yet", as the command's error.
Outcome not_available(std::string_view command);

// The JSON-answering groups say so in their envelope on `out`: the daemon
// side that would answer is unavailable in this build, and retrying will not
// help.
Outcome group_not_available(std::string_view group, const std::string& output, std::ostream& out);

}  // namespace keshd::cli::commands
