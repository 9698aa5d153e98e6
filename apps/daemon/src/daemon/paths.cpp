/*
 * Builds a Layout from the environment for each question and returns one location from it; since
 * nothing is cached, two calls on either side of an environment change can name different homes.
 */
#include "daemon/paths.hpp"

#include "core/layout.hpp"

namespace keshd::daemon {

std::filesystem::path run_dir() {
  return Layout::from_env().run_dir();
}
std::filesystem::path lock_path() {
  return Layout::from_env().lock_file();
}
std::filesystem::path pid_path() {
  return Layout::from_env().pid_file();
}
std::filesystem::path control_socket_path() {
  return Layout::from_env().control_endpoint();
}
std::filesystem::path runtime_context_sock_path() {
  return Layout::from_env().runtime_context_socket();
}
std::filesystem::path http_port_path() {
  return Layout::from_env().http_port_file();
}
std::filesystem::path logs_dir() {
  return Layout::from_env().logs_dir();
}

}  // namespace keshd::daemon
