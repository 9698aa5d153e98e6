#pragma once

// `keshd start`: runs the daemon in the foreground until SIGTERM or SIGINT.

#include <expected>
#include <filesystem>
#include <optional>

#include "daemon/process_error.hpp"

namespace keshd::daemon {

// <keshd home>/daemon.toml
std::filesystem::path default_config_path();

// Installs the log, takes the single-instance lock, writes the pid file, runs
// the daemon server until a shutdown signal, then removes the pid file and
// releases the lock. `config` is the configuration file to use instead of
// the default one.
std::expected<void, ProcessError> start_daemon(const std::optional<std::filesystem::path>& config);

}  // namespace keshd::daemon
