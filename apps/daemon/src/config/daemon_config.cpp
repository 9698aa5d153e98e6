/*
 * Builds the unclaimed starting configuration and converts DaemonConfig to and from TOML text,
 * without touching any file; load and save add the file access.
 */
#include "config/daemon_config.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/reader_error.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::config {

DaemonConfig DaemonConfig::bootstrap() {
  DaemonConfig config;
  config.actor.id = boost::uuids::to_string(boost::uuids::random_generator()());
  config.actor.name = "keshd (unclaimed)";
  // The other optional settings stay unset, and broker_url stays empty.
  config.http = HttpConfig::default_config();
  return config;
}

std::expected<std::string, std::string> to_toml_text(const DaemonConfig& config) {
  auto text = quorval::records::to_toml(config);
  if (!text) return std::unexpected(text.error().to_string());
  // Moves the text out of the local result, as returning *text would copy it.
  return std::move(*text);
}

std::expected<DaemonConfig, std::string> from_toml_text(std::string_view text) {
  auto config = quorval::records::from_toml<DaemonConfig>(text);
  if (!config) return std::unexpected(reader_error_text(config.error()));
  return std::move(*config);
}

}  // namespace keshd::config
