#include "daemon/io_pool.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "daemon/server.hpp"
#include "daemon/shutdown_signal.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon {
namespace {

using ServeResult = std::expected<void, KeshError>;

// Puts the first SIGTERM or SIGINT on `signal`, the server's shutdown queue.
boost::asio::awaitable<void> forward_shutdown_signal(server::main_loop::ShutdownSender signal) {
  co_await shutdown_signal();
  (void)signal.try_send(std::monostate{});
}

boost::asio::awaitable<ServeResult> serve(Layout layout, config::DaemonConfig config,
                                          std::filesystem::path config_path) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The handlers go in before anything else, so an early signal is not lost.
  auto [signal_tx, signal_rx] = core::sync::channel<std::monostate>(1);
  boost::asio::co_spawn(executor, forward_shutdown_signal(std::move(signal_tx)), boost::asio::detached);
  auto server = co_await daemon::DaemonServer::create(std::move(config), layout, config_path);
  if (!server) co_return std::unexpected(std::move(server.error()));
  co_return co_await server->run(std::move(signal_rx), std::move(layout), std::move(config_path));
}

unsigned worker_count() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

}  // namespace

std::expected<void, ProcessError> run_server(const Layout& layout, config::DaemonConfig config,
                                             const std::filesystem::path& config_path) {
  boost::asio::io_context io;
  auto done =
      boost::asio::co_spawn(io, serve(layout, std::move(config), config_path), boost::asio::use_future);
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

}  // namespace keshd::daemon

#pragma GCC diagnostic pop
