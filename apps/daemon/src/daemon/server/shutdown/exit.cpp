#include "daemon/server/shutdown/exit.hpp"

#include <system_error>

#include "core/log.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/supervisor/auto_apply.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::shutdown {
namespace {

constexpr std::string_view kTarget = "keshd::daemon::server";

}  // namespace

void remove_quietly(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

boost::asio::awaitable<void> shutdown_for_exit(ExitServices services) {
  log::info(kTarget, "daemon shutdown: draining channels and local runtimes");
  if (services.refresh_auto_apply_task) services.refresh_auto_apply_task->abort();
  if (services.stop_http) co_await services.stop_http();
  if (services.stop_channels) {
    log::info(kTarget, "shutting down channels...");
    co_await services.stop_channels();
  }
  if (services.runtimes) {
    auto manager = co_await services.runtimes->lock();
    if (manager) (void)co_await (*manager)->shutdown_for_exit();
  }
  remove_quietly(services.files_to_remove);
}

}  // namespace keshd::daemon::server::shutdown

#pragma GCC diagnostic pop
