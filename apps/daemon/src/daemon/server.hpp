#pragma once

// The daemon server: builds every daemon service and runs them until the
// shutdown future completes. For now it holds no services; it runs until
// shutdown and returns.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "config/daemon_config.hpp"
#include "core/error.hpp"

namespace keshd::daemon {

class DaemonServer {
 public:
  // Builds the server from the loaded configuration and the file it came from.
  static boost::asio::awaitable<std::expected<DaemonServer, KeshError>> create(
      config::DaemonConfig config, std::filesystem::path config_path);

  // Runs until `shutdown` completes, then shuts the services down.
  boost::asio::awaitable<std::expected<void, KeshError>> run(boost::asio::awaitable<void> shutdown);

 private:
  DaemonServer(config::DaemonConfig config, std::filesystem::path config_path)
      : config_(std::move(config)), config_path_(std::move(config_path)) {}

  config::DaemonConfig config_;
  std::filesystem::path config_path_;
};

}  // namespace keshd::daemon
