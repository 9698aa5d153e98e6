/*
 * Builds the paths of the daemon's run files and logs from the home directory given by the
 * environment. The functions only compute paths: they create no directory and keep no state, so
 * the home is looked up again on each call.
 */
#include "cli/process/paths.hpp"

#include "quorval/runtime_env/keshd_layout.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::cli::process {
namespace {

std::filesystem::path home() {
  return quorval::runtime_env::storage_namespace::keshd_home_from_env();
}

}  // namespace

std::filesystem::path run_dir() {
  return home() / "run";
}
std::filesystem::path lock_path() {
  return run_dir() / "keshd.lock";
}
std::filesystem::path pid_path() {
  return run_dir() / "keshd.pid";
}
// Derived from the home by keshd_layout, so changing run_dir() here does not move this socket.
std::filesystem::path control_socket_path() {
  return quorval::runtime_env::keshd_layout::control_endpoint(home());
}
std::filesystem::path runtime_context_sock_path() {
  return run_dir() / "runtime-context.sock";
}
std::filesystem::path http_port_path() {
  return run_dir() / "keshd.http.port";
}
std::filesystem::path logs_dir() {
  return home() / "logs";
}

}  // namespace keshd::cli::process
