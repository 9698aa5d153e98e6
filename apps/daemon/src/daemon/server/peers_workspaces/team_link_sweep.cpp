#include "daemon/server/peers_workspaces/team_link_sweep.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "workspace/paths.hpp"
#include "workspace/team_link.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutine below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::peers_workspaces {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::peers_workspaces";

// The trimmed path when the row names a directory of this machine that may
// be a workspace; empty otherwise.
std::string sweepable_path(const Layout& layout, const backend::records::WorkspaceRow& row) {
  if (!row.path) return {};
  const std::string path{text::trim(*row.path)};
  if (path.empty() || !workspace::paths::is_linkable_workspace_path(layout, path)) return {};
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::path(path), error)) return {};
  return path;
}

}  // namespace

asio::awaitable<void> sync_team_shared_dirs_for_known_workspaces(const Layout& layout,
                                                                 backend::Backend& backend) {
  const std::string team_id{text::trim(backend.team_id())};
  if (team_id.empty()) co_return;
  auto rows = co_await backend.get_workspaces_by_team(team_id);
  if (!rows) {
    log::debug(kLogTarget, "team-link sweep: get_workspaces_by_team failed: " + rows.error().message(),
               {{"team_id", team_id}});
    co_return;
  }
  for (const auto& row : *rows) {
    const std::string path = sweepable_path(layout, row);
    if (path.empty()) continue;
    workspace::team_link::materialize_team_link(layout, team_id, path);
  }
}

}  // namespace keshd::daemon::server::peers_workspaces

#pragma GCC diagnostic pop
