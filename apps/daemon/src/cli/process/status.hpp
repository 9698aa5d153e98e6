#pragma once

#include <expected>

#include "cli/process/process_error.hpp"

namespace keshd::cli::process {

// `keshd status`: reports on standard output whether the daemon named by the
// pid file runs; a pid file naming a dead process is removed.
std::expected<void, ProcessError> run_status();

}  // namespace keshd::cli::process
