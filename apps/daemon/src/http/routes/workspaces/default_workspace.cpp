/*
 * Answers which folder is the default workspace of the daemon's agent. get_default_workspace
 * checks the caller's scope through require_scope, then asks a freshly built resolver with the
 * backend's actor and team ids. The path it finds, or its absence, travels in
 * DefaultWorkspaceResponse, and to_json copies it into DefaultWorkspaceBody to be written out.
 */
#include "http/routes/workspaces/default_workspace.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "quorval/records/json.hpp"
#include "workspace/resolver.hpp"

namespace keshd::http::workspaces {
namespace {

// The wire form of the answer.
struct DefaultWorkspaceBody {
  std::optional<std::string> path;

  static constexpr auto describe() {
    return quorval::records::record("DefaultWorkspaceResponse",
                                    quorval::records::field("path", &DefaultWorkspaceBody::path));
  }
};

}  // namespace

std::string DefaultWorkspaceResponse::to_json() const {
  return quorval::records::to_json(DefaultWorkspaceBody{path});
}

std::string MissingScope::detail() const {
  return "missing required scope: " + scope;
}

std::expected<void, MissingScope> require_scope(std::span<const std::string> granted,
                                                std::string_view scope) {
  if (std::find(granted.begin(), granted.end(), scope) != granted.end()) return {};
  return std::unexpected(MissingScope{std::string(scope)});
}

boost::asio::awaitable<std::expected<DefaultWorkspaceResponse, MissingScope>> get_default_workspace(
    Layout layout, std::vector<std::string> granted_scopes, std::shared_ptr<backend::Backend> backend) {
  // The scope check comes before the backend check, so a caller without the scope is refused even
  // when there is no backend and the answer would be a null path.
  if (auto allowed = require_scope(granted_scopes, kWorkspaceReadScope); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  if (!backend) co_return DefaultWorkspaceResponse{};

  keshd::workspace::resolver::WorkspaceResolver resolver(layout, backend);
  const std::string agent = backend->actor_id();
  const std::string team_id = backend->team_id();
  std::optional<std::string> team;
  // A blank team id is passed on as nullopt, so the resolver sees "no team" and not a team with a
  // blank name.
  if (!text::is_blank(team_id)) team = team_id;

  auto path = co_await keshd::workspace::resolver::resolve_default_workspace_path(resolver, agent, team);
  co_return DefaultWorkspaceResponse{std::move(path)};
}

}  // namespace keshd::http::workspaces
