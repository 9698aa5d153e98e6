#include "daemon/server/wiring/refresh_watch.hpp"

#include "core/text.hpp"
#include "runtime/refresh/watch_targets.hpp"
#include "workspace/team_link.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::wiring {

namespace asio = boost::asio;
using runtime::refresh::RefreshWatchRegistry;
using runtime::refresh::WatchedWorkspace;

namespace {

// Free coroutines: they own their arguments, whatever becomes of the
// function object that started them.
asio::awaitable<void> upsert_started(std::shared_ptr<RefreshWatchRegistry> watch, std::string workspace_id,
                                     std::string path, std::string team) {
  if (!watch) co_return;
  std::filesystem::path folder(std::move(path));
  if (workspace_id.empty()) workspace_id = runtime::refresh::workspace_runtime_id(folder);
  co_await watch->upsert_workspace(
      WatchedWorkspace::create(std::move(workspace_id), std::move(folder), team));
}

asio::awaitable<void> upsert_added(std::shared_ptr<RefreshWatchRegistry> watch, WatchedWorkspace workspace) {
  if (!watch) co_return;
  co_await watch->upsert_workspace(std::move(workspace));
}

}  // namespace

std::function<asio::awaitable<void>(std::string, std::string, std::string)> watch_started_workspace(
    const std::shared_ptr<RefreshWatchRegistry>& registry) {
  return [field = &registry](std::string workspace_id, std::string path, std::string team) {
    return upsert_started(*field, std::move(workspace_id), std::move(path), std::move(team));
  };
}

std::function<asio::awaitable<void>(WatchedWorkspace)> watch_added_workspace(
    const std::shared_ptr<RefreshWatchRegistry>& registry) {
  return
      [field = &registry](WatchedWorkspace workspace) { return upsert_added(*field, std::move(workspace)); };
}

std::function<void(const std::string&, const std::filesystem::path&)> team_link_materializer(Layout layout) {
  return [layout = std::move(layout)](const std::string& team_id, const std::filesystem::path& workspace) {
    (void)workspace::team_link::materialize_team_link(layout, team_id, text::path_text(workspace));
  };
}

}  // namespace keshd::daemon::server::wiring

#pragma GCC diagnostic pop
