#include "daemon/server.hpp"

#include <spdlog/spdlog.h>

namespace keshd::daemon {

boost::asio::awaitable<std::expected<DaemonServer, KeshError>> DaemonServer::create(
    config::DaemonConfig config, std::filesystem::path config_path) {
  co_return DaemonServer(std::move(config), std::move(config_path));
}

boost::asio::awaitable<std::expected<void, KeshError>> DaemonServer::run(
    boost::asio::awaitable<void> shutdown) {
  co_await std::move(shutdown);
  spdlog::info("shutdown signal received, draining channels");
  co_return std::expected<void, KeshError>();
}

}  // namespace keshd::daemon
