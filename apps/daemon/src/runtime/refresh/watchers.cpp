/*
 * Runs one coroutine fed through a single channel from two sides: the file watcher's callback
 * sends changed paths, and the registry's doorbell asks for a reconcile.
 * start_refresh_watchers_for connects these parts and spawns run_watch_task, which records
 * classified changes and brings the armed folders in line with the registry. The debounce and the
 * armed set are touched from that coroutine alone and need no lock, whereas the registry and the
 * doorbell are shared with other threads and have their own.
 */
#include "runtime/refresh/watchers.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <mutex>
#include <variant>

#include "core/log.hpp"
#include "core/sync/channel.hpp"
#include "core/text.hpp"
#include "runtime/supervisor/supervisor.hpp"

// GCC 12 reports Asio's coroutine frame allocation against its matching
// aligned delete; the pair is Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime::refresh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "keshd::runtime::refresh::refresh_watch";
constexpr Clock::duration kReconcilePeriod = std::chrono::seconds(2);

// The registry asks for a reconcile.
struct ReconcileNow {};
// What reaches the watch task: a changed path or a reconcile request.
using WatchInput = std::variant<fs::path, ReconcileNow>;

// The registry's doorbell: upserts may come from any thread, and one
// pending request stands for any number of them.
struct Doorbell {
  std::mutex mutex;
  core::sync::Sender<WatchInput> sender;  // under mutex
  std::atomic<bool> pending = false;

  void ring() {
    // exchange returns the old value, so of several rings in a row only the one that turns false
    // into true sends a request. The flag stays set until the task takes that request from the
    // channel.
    if (pending.exchange(true)) return;
    const std::lock_guard lock(mutex);
    (void)sender.try_send(WatchInput{ReconcileNow{}});
  }
};

struct WatchTask {
  std::shared_ptr<RefreshWatchRegistry> registry;
  std::shared_ptr<RuntimeRefreshCoordinator> coordinator;
  std::optional<fs::path> home;
  std::shared_ptr<Doorbell> doorbell;
  RefreshDebounce debounce;
  // Folders that currently have a watch, carried from one reconcile to the next; only
  // reconcile_watches changes it.
  std::set<fs::path> armed;

  void reconcile(FsWatcher& watcher) {
    const std::vector<WatchedWorkspace> workspaces = registry->copy();
    const WatchMap wanted = desired_watch_targets(workspaces, home);
    reconcile_watches(watcher, wanted, armed);
  }

  asio::awaitable<void> record_classified_changes(fs::path changed) {
    // Working on a copy lets upserts go on while a change is being recorded.
    const std::vector<WatchedWorkspace> workspaces = registry->copy();
    const Clock::time_point now = Clock::now();
    for (ClassifiedChange& change : classify_change_path(changed, workspaces, home)) {
      // The debounce comes first, so a suppressed change still opens a window.
      if (!debounce.recordable(change.workspace_id, change.kind, now)) continue;
      if (coordinator->is_watch_suppressed(change.workspace_id, change.kind)) continue;
      // The id and the path are moved away here, after both checks have read them.
      asio::awaitable<void> recorded =
          coordinator->record_change(std::move(change.workspace_id), std::move(change.workspace_path),
                                     change.kind, RefreshSource::Watcher);
      co_await std::move(recorded);
    }
  }
};

asio::awaitable<void> run_watch_task(WatchTask task, core::sync::Receiver<WatchInput> inputs,
                                     core::sync::Sender<WatchInput> paths) {
  // The callback runs on the watcher's thread, which alone uses this sender.
  auto callback = [paths = std::move(paths)](std::vector<fs::path> changed) {
    for (fs::path& path : changed)
      (void)paths.try_send(WatchInput{std::move(path)});
  };
  auto created = FsWatcher::create(std::move(callback));
  if (!created) {
    log::warn(kLogTarget, "failed to create filesystem watcher; runtime refresh disabled",
              {{"error", created.error()}});
    co_return;
  }
  std::unique_ptr<FsWatcher> watcher = std::move(*created);

  // Reconciling before the first wait gives the initial workspaces their watches without a delay
  // of one period.
  task.reconcile(*watcher);
  Clock::time_point next_reconcile = Clock::now() + kReconcilePeriod;
  while (true) {
    auto input = co_await inputs.receive_until(next_reconcile);
    bool reconcile = false;
    if (!input) {
      // An error other than Closed is taken as the deadline having passed, which is the ordinary
      // periodic case.
      if (input.error() == core::sync::ReceiveUntilError::Closed) co_return;
      reconcile = true;
    } else if (fs::path* changed = std::get_if<fs::path>(&*input)) {
      asio::awaitable<void> recorded = task.record_classified_changes(std::move(*changed));
      co_await std::move(recorded);
    } else {
      // Cleared before the reconcile reads the registry, so an upsert that arrives during it rings
      // again and gets a pass of its own. Cleared afterwards, that ring would be lost and the
      // upsert would wait for the next period.
      task.doorbell->pending = false;
      reconcile = true;
    }
    // A long burst of paths must not hold off the periodic reconcile.
    if (reconcile || Clock::now() >= next_reconcile) {
      task.reconcile(*watcher);
      // Counted from the end of this pass, so a reconcile asked for by the doorbell also puts off
      // the periodic one.
      next_reconcile = Clock::now() + kReconcilePeriod;
    }
  }
}

}  // namespace

// A path enters armed only after arm succeeded and leaves it together with its disarm call, so the
// set can be compared with wanted on the next call.
void reconcile_watches(FsWatcher& watcher, const WatchMap& wanted, std::set<fs::path>& armed) {
  for (auto path = armed.begin(); path != armed.end();) {
    if (wanted.contains(*path)) {
      ++path;
      continue;
    }
    (void)watcher.disarm(*path);
    // erase returns the following element, which keeps the loop valid after the removal.
    path = armed.erase(path);
  }
  for (const auto& [path, mode] : wanted) {
    if (armed.contains(path)) continue;
    if (auto armed_now = watcher.arm(path, mode == WatchMode::Recursive); !armed_now) {
      log::debug(kLogTarget, "failed to arm filesystem refresh watch; will retry",
                 {{"path", text::path_text(path)}, {"error", armed_now.error()}});
      // One folder that cannot be armed does not hold up the rest, and staying out of armed is
      // what brings it back next time.
      continue;
    }
    armed.insert(path);
  }
}

std::shared_ptr<RefreshWatchRegistry> start_refresh_watchers_for(
    const asio::any_io_executor& executor, std::shared_ptr<RuntimeRefreshCoordinator> coordinator,
    std::optional<fs::path> home_dir, std::vector<WatchedWorkspace> initial) {
  auto registry = std::make_shared<RefreshWatchRegistry>(std::move(initial));
  auto [sender, receiver] = core::sync::channel<WatchInput>(core::sync::kUnbounded);
  auto doorbell = std::make_shared<Doorbell>();
  // Set before set_wakeup hands the doorbell out, so no ring can meet an unset sender.
  doorbell->sender = sender;
  registry->set_wakeup([doorbell] { doorbell->ring(); });

  WatchTask task{.registry = registry,
                 .coordinator = std::move(coordinator),
                 .home = std::move(home_dir),
                 .doorbell = doorbell,
                 .debounce = {},
                 .armed = {}};
  // The doorbell keeps its own copy of the sender; this one moves on to the watcher's callback.
  asio::co_spawn(executor, run_watch_task(std::move(task), std::move(receiver), std::move(sender)),
                 asio::detached);
  // The task shares ownership of the registry, so dropping the returned pointer does not stop the
  // watching.
  return registry;
}

std::shared_ptr<RefreshWatchRegistry> start_refresh_watchers(
    const asio::any_io_executor& executor,
    const std::shared_ptr<supervisor::RuntimeSupervisor>& runtime_supervisor,
    std::optional<fs::path> home_dir, std::vector<WatchedWorkspace> initial) {
  return start_refresh_watchers_for(executor, runtime_supervisor->refresh_coordinator(), std::move(home_dir),
                                    std::move(initial));
}

}  // namespace keshd::runtime::refresh

#pragma GCC diagnostic pop
