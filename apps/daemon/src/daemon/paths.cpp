#include "daemon/paths.hpp"

#include "config/daemon_config.hpp"
#include "config/layout.hpp"

namespace keshd::daemon {

std::filesystem::path run_dir() {
  return config::layout::run_dir();
}
std::filesystem::path lock_path() {
  return config::DaemonConfig::lock_path();
}
std::filesystem::path pid_path() {
  return config::DaemonConfig::pid_path();
}
std::filesystem::path control_socket_path() {
  return config::layout::control_endpoint();
}
std::filesystem::path runtime_context_sock_path() {
  return config::DaemonConfig::runtime_context_sock_path();
}
std::filesystem::path http_port_path() {
  return config::DaemonConfig::http_port_path();
}
std::filesystem::path logs_dir() {
  return config::layout::logs_dir();
}

}  // namespace keshd::daemon
