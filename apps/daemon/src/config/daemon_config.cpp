#include "config/daemon_config.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/layout.hpp"
#include "quorval/records/toml.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::config {

std::filesystem::path DaemonConfig::default_path() {
  return quorval::runtime_env::storage_namespace::keshd_home_from_env() / "daemon.toml";
}

std::filesystem::path DaemonConfig::http_port_path() {
  return layout::run_dir() / "keshd.http.port";
}

std::filesystem::path DaemonConfig::http_token_path() {
  return layout::run_dir() / "keshd.http.token";
}

std::filesystem::path DaemonConfig::runtime_context_sock_path() {
  return layout::run_dir() / "runtime-context.sock";
}

std::filesystem::path DaemonConfig::pid_path() {
  return layout::run_dir() / "keshd.pid";
}

std::filesystem::path DaemonConfig::lock_path() {
  return layout::run_dir() / "keshd.lock";
}

DaemonConfig DaemonConfig::bootstrap() {
  DaemonConfig config;
  config.actor.id = boost::uuids::to_string(boost::uuids::random_generator()());
  config.actor.name = "keshd (unclaimed)";
  config.http = HttpConfig::default_config();
  return config;
}

std::expected<std::string, std::string> to_toml_text(const DaemonConfig& config) {
  auto text = quorval::records::to_toml(config);
  if (!text) return std::unexpected(text.error().to_string());
  return std::move(*text);
}

std::expected<DaemonConfig, std::string> from_toml_text(std::string_view text) {
  auto config = quorval::records::from_toml<DaemonConfig>(text);
  if (!config) return std::unexpected(config.error().to_string());
  return std::move(*config);
}

}  // namespace keshd::config
