/*
 * Turns file changes below a team's knowledge folder into syncs. The watcher's callback only
 * appends paths to a shared list; a detached coroutine wakes every two seconds, arms or disarms
 * the watch as the folder comes and goes, empties the list and runs at most one sync for what it
 * found. The sync is awaited inside the loop, so events that arrive meanwhile wait for the next
 * round. If the watcher cannot be created or armed, the task ends.
 */
#include "sync/watch/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/global_team_store.hpp"
#include "core/layout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/refresh/fs_watcher.hpp"

namespace keshd::sync::watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "keshd::sync::watch";

// The character after the folder name must be a slash, so "knowledge/.conflicts/a.md" matches
// while "knowledge/.conflicts-old/a.md" does not.
bool is_under_conflicts_dir(std::string_view path) {
  for (std::string_view top : {"documents", "knowledge"}) {
    const std::string folder = std::string(top) + "/.conflicts";
    if (path == folder ||
        (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/'))
      return true;
  }
  return false;
}

// The event path relative to the root as a sync path ("/"-separated); empty
// when it does not lie below the root.
std::string relative_sync_path(const fs::path& root, const fs::path& path) {
  // A purely lexical comparison that never touches the disk, so it also works for a file that has
  // just been deleted. A path outside the root yields a leading "..".
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return {};
  std::string text = relative.generic_string();
  if (text == ".") return {};
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// fs::canonical fails for a path that does not exist, such as a deleted file; the given path is
// then used unchanged.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// Paths handed over by the watcher's thread.
struct Pending {
  std::mutex mutex;
  std::vector<fs::path> paths;
};

// The flag belongs to the calling loop, so an unavailable sync is logged once per watch task,
// while other errors are logged each time.
void log_sync_error(const std::string& team_id, const dispatch::SyncStatus& status,
                    bool& not_available_logged) {
  if (!status.last_error) return;
  if (*status.last_error == dispatch::kSyncNotAvailable) {
    if (not_available_logged) return;
    not_available_logged = true;
  }
  log::warn(kLogTarget, "scheduler sync error: " + *status.last_error, {{"team_id", team_id}});
}

asio::awaitable<void> run_watch_loop(dispatch::SyncDispatcher dispatcher, std::string team_id) {
  const fs::path content_root =
      config::global_team_store::sync_content_root(Layout(dispatcher.home()), team_id);
  const fs::path watched = content_root / "knowledge";
  // Shared with the callback, which holds its own reference, so the list stays valid for as long
  // as either side uses it.
  auto pending = std::make_shared<Pending>();
  auto created = runtime::refresh::FsWatcher::create([pending](std::vector<fs::path> paths) {
    std::lock_guard lock(pending->mutex);
    for (auto& path : paths)
      pending->paths.push_back(std::move(path));
  });
  if (!created) {
    log::warn(kLogTarget, "failed to create knowledge filesystem watcher; relying on 300s timer",
              {{"team_id", team_id}, {"error", created.error()}});
    co_return;
  }
  std::unique_ptr<runtime::refresh::FsWatcher> watcher = std::move(*created);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  bool armed = false;
  bool not_available_logged = false;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    std::error_code error;
    // The error code overload keeps a failed lookup from throwing; it counts as the folder being
    // absent.
    if (fs::is_directory(watched, error)) {
      if (!armed) {
        if (auto arm = watcher->arm(watched, true); !arm) {
          log::warn(kLogTarget, "failed to arm knowledge watch; relying on 300s timer",
                    {{"team_id", team_id}, {"path", text::path_text(watched)}, {"error", arm.error()}});
          co_return;
        }
        armed = true;
        log::debug(kLogTarget, "armed knowledge filesystem watch",
                   {{"team_id", team_id}, {"path", text::path_text(watched)}});
      }
    } else if (armed) {
      (void)watcher->disarm(watched);
      // Cleared so that a folder which appears again is armed afresh.
      armed = false;
    }
    // The list is swapped out under the lock, which keeps the watcher's thread waiting only
    // briefly. The lock must be gone before the co_await below, since a coroutine may resume on
    // another thread.
    std::vector<fs::path> paths;
    {
      std::lock_guard lock(pending->mutex);
      paths.swap(pending->paths);
    }
    // The changes of one period are folded into one sync.
    bool wanted = false;
    // Once one path matches, the short circuit spares the remaining paths their check, which may
    // touch the disk.
    for (const fs::path& path : paths)
      wanted = wanted || should_schedule_local(content_root, path);
    if (wanted)
      log_sync_error(team_id, co_await dispatcher.sync_team(team_id, false, false, false),
                     not_available_logged);
    const auto now = std::chrono::steady_clock::now();
    // Stays on the two-second grid: a round due at 10 s that ends at 15 s is followed by the one
    // at 16 s.
    do
      next += kRearmPeriod;
    while (next <= now);
  }
}

}  // namespace

bool should_schedule_local(const fs::path& content_root, const fs::path& event_path) {
  std::string relative = relative_sync_path(content_root, event_path);
  // The same folder may be reported through links resolved differently.
  if (relative.empty())
    relative = relative_sync_path(canonical_or_given(content_root), canonical_or_given(event_path));
  if (relative.empty()) return false;
  // The slash in the prefix keeps out siblings such as "knowledge-old".
  if (relative != "knowledge" && !relative.starts_with("knowledge/")) return false;
  return !is_under_conflicts_dir(relative);
}

void spawn(const asio::any_io_executor& executor, dispatch::SyncDispatcher dispatcher, std::string team_id) {
  std::string team(text::trim(team_id));
  if (team.empty()) {
    log::debug(kLogTarget, "knowledge watch not started: daemon is not onboarded to a team");
    return;
  }
  asio::co_spawn(executor, run_watch_loop(std::move(dispatcher), std::move(team)), asio::detached);
}

}  // namespace keshd::sync::watch
