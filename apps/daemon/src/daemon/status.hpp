#pragma once

#include <expected>

#include "core/layout.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

// `keshd status`: reports on standard output whether the daemon named by the
// pid file runs; a pid file naming a dead process is removed.
std::expected<void, ProcessError> run_status(const Layout& layout);

}  // namespace keshd::daemon
