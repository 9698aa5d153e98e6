#pragma once

#include <expected>

#include "daemon/process_error.hpp"

namespace keshd::daemon {

// `keshd status`: reports on standard output whether the daemon named by the
// pid file runs; a pid file naming a dead process is removed.
std::expected<void, ProcessError> run_status();

}  // namespace keshd::daemon
