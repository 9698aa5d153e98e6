#include "cli/process/start.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "cli/process/lock.hpp"
#include "cli/process/paths.hpp"
#include "cli/process/pidfile.hpp"
#include "cli/process/shutdown_signal.hpp"
#include "daemon/server.hpp"
#include "logging.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::cli::process {
namespace {

using ServeResult = std::expected<void, KeshError>;

boost::asio::awaitable<ServeResult> serve(std::filesystem::path config_path) {
  auto server = co_await daemon::DaemonServer::create(std::move(config_path));
  if (!server) co_return std::unexpected(std::move(server.error()));
  co_return co_await server->run(shutdown_signal());
}

unsigned worker_count() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

// Runs the daemon server on a pool of worker threads until it returns.
std::expected<void, ProcessError> run_server(const std::filesystem::path& config_path) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, serve(config_path), boost::asio::use_future);
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < worker_count(); ++i)
    workers.emplace_back([&io] { io.run(); });

  ServeResult result;
  try {
    result = done.get();
  } catch (const std::exception& error) {
    // An exception that escaped the server is a bug; it still ends the run cleanly.
    spdlog::error("daemon server failed: {}", error.what());
    result = std::unexpected(KeshError::agent(error.what()));
  }
  io.stop();
  workers.clear();
  if (!result) return std::unexpected(ProcessError::from(result.error()));
  return {};
}

}  // namespace

std::filesystem::path default_config_path() {
  return quorval::runtime_env::storage_namespace::keshd_home_from_env() / "daemon.toml";
}

std::expected<void, ProcessError> start_daemon(const std::optional<std::filesystem::path>& config) {
  const std::filesystem::path config_path = config.value_or(default_config_path());
  // The log is never torn down; it ends with the process. Error reporting
  // will be set up beside it.
  logging::install_daemon_logging(config_path, logs_dir());

  auto lock = acquire_daemon_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));

  // Still to come between the lock and the pid file: the self-update's boot
  // check and the preparation of the home (layout, credential scrub, apps).

  if (auto written = write_pidfile(); !written) return std::unexpected(ProcessError::os(written.error()));
  // Declared after the lock, so the pid file goes first and the lock last.
  PidFileGuard pid_file;

  // Still to come before the server: daemon.toml loaded or bootstrapped, and
  // the active team's team.toml merged into it.

  return run_server(config_path);
}

}  // namespace keshd::cli::process
