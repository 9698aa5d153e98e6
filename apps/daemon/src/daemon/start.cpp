#include "daemon/start.hpp"

#include <spdlog/spdlog.h>

#include <vector>

#include "config/daemon_config.hpp"
#include "config/home_tree.hpp"
#include "config/team_config.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "daemon/io_pool.hpp"
#include "daemon/lock.hpp"
#include "daemon/pidfile.hpp"
#include "platform/open_file_limit.hpp"
#include "quorval/types/log.hpp"
#include "telemetry/report_layer.hpp"
#include "telemetry/telemetry.hpp"
#include "update/boot_check.hpp"

namespace keshd::daemon {
namespace {

namespace types_log = quorval::types::log;

// Each step logs its own failures; none of them stops the start.
void prepare_home(const Layout& layout, const std::filesystem::path& config_path) {
  config::home_tree::purge_v1_layout(layout);
  config::home_tree::ensure(layout);
  config::home_tree::scrub_team_state_credentials(layout);
  config::home_tree::tighten_config_files(layout, config_path);
}

void warn_about_ignored_settings(const config::DaemonConfig& config) {
  const auto& pi = config.agents.pi;
  if (!pi || !pi->binary) return;
  const auto first = pi->binary->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return;
  types_log::warn(
      "keshd::main",
      "[agents.pi] binary is ignored since #1250: keshd runs its own pi package; use `package_root` "
      "(and `node`) for a developer override");
}

}  // namespace

std::expected<void, ProcessError> start_daemon(const Layout& layout,
                                               const std::optional<std::filesystem::path>& config) {
  const std::filesystem::path config_path = config.value_or(layout.daemon_toml());
  // Declared first so it is dropped last, flushing pending reports after the
  // lock is released. The log is never torn down; it ends with the process.
  std::optional<telemetry::ClientHandle> reporting = telemetry::init();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> report_sinks;
  if (reporting) report_sinks.push_back(telemetry::report_layer());
  logging::install_daemon_logging(config_path, layout.logs_dir(), report_sinks);
  // Before anything opens descriptors in numbers; the daemon runs on at the
  // old limit when it cannot be raised.
  if (auto raised = platform::raise_open_file_limit(); !raised)
    types_log::warn("keshd::main", "could not raise the open-file limit",
                    {{"error", os_error_text(raised.error())}});

  auto lock = acquire_daemon_lock(layout);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // A build that never stayed up is replaced by the previous one; this run
  // ends so that the next start runs the restored program.
  if (auto rollback = keshd::update::on_boot(layout)) {
    const std::string message =
        "keshd " + rollback->failed + " never stayed up after an update; restored " + rollback->restored;
    types_log::error("keshd::main", message,
                     {{"failed", rollback->failed}, {"restored", rollback->restored}});
    return std::unexpected(ProcessError{message, {}});
  }

  // Still to come here: the apps root migration, once app checkouts exist.
  prepare_home(layout, config_path);

  if (auto written = write_pidfile(layout); !written)
    return std::unexpected(ProcessError::os(written.error()));
  // Declared after the lock, so the pid file goes first and the lock last.
  PidFileGuard pid_file(layout);

  auto loaded = config::DaemonConfig::load_or_bootstrap(config_path);
  if (!loaded) return std::unexpected(ProcessError::from(loaded.error()));
  if (auto merged = config::team_config::hydrate(layout, *loaded); !merged) {
    types_log::warn("keshd::main", "team.toml unreadable; running with default team config",
                    {{"error", merged.error().message}});
  }
  warn_about_ignored_settings(*loaded);

  return run_server(layout, std::move(*loaded), config_path);
}

}  // namespace keshd::daemon
