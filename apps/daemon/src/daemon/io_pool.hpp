#pragma once

// The daemon's run: its server on one io_context, run by a small pool of
// worker threads (between two and eight, one per core) until the server
// returns. The update's health task starts with the server.

#include <expected>
#include <filesystem>

#include "config/daemon_config.hpp"
#include "core/layout.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

std::expected<void, ProcessError> run_server(const Layout& layout, config::DaemonConfig config,
                                             const std::filesystem::path& config_path);

}  // namespace keshd::daemon
