#pragma once

#include <expected>

#include "core/layout.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

// `keshd status`: reports on standard output whether a daemon holds this
// home's lock, and its pid; a pid file left while the lock is free is removed.
std::expected<void, ProcessError> run_status(const Layout& layout);

}  // namespace keshd::daemon
