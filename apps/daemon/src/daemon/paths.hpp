#pragma once

// Where the daemon's run-time files lie, as the home layout and daemon.toml's
// record name them: all in the `run` directory of the daemon home
// (KESHD_HOME, else the brand's default), read afresh on every call so a test
// or a changed environment is always honoured.

#include <filesystem>

namespace keshd::daemon {

std::filesystem::path run_dir();
std::filesystem::path lock_path();                  // run/keshd.lock
std::filesystem::path pid_path();                   // run/keshd.pid
std::filesystem::path control_socket_path();        // run/keshd.sock
std::filesystem::path runtime_context_sock_path();  // run/runtime-context.sock
std::filesystem::path http_port_path();             // run/keshd.http.port
std::filesystem::path logs_dir();                   // logs (not under run)

}  // namespace keshd::daemon
