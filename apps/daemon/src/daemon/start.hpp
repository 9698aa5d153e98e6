#pragma once

// `keshd start`: runs the daemon in the foreground until SIGTERM or SIGINT.

#include <expected>
#include <filesystem>
#include <optional>

#include "core/layout.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

// Installs the log, takes the single-instance lock, writes the pid file, runs
// the daemon server until a shutdown signal, then removes the pid file and
// releases the lock, all in the layout's home. `config` is the configuration
// file to use instead of the layout's daemon.toml.
std::expected<void, ProcessError> start_daemon(const Layout& layout,
                                               const std::optional<std::filesystem::path>& config);

}  // namespace keshd::daemon
