// The team's actor directory, the agent types this daemon advertises, and
// agent defaults. Nothing here logs; ensure_agent_types sends a single
// request of its own, outside the pipeline's retry after 401.

#include <utility>
#include <vector>

#include "backend/cloud_api/answers/actors.hpp"
#include "backend/cloud_api/answers/agents.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "backend/records/actor_directory.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;
namespace rec = quorval::records;
using Shared = CloudApiBackend::Shared;

// The strings in describe() are the JSON keys and the member pointers say where each value comes
// from, so a member can be renamed without changing the request. Ids "a" and "b" in team "t" give
// {"actorIds":["a","b"],"teamId":"t"}.
struct ActorsBody {
  std::vector<std::string> actor_ids;
  std::string team_id;

  static constexpr auto describe() {
    using R = ActorsBody;
    return rec::record("Body", rec::field("actorIds", &R::actor_ids), rec::field("teamId", &R::team_id));
  }
};

struct AgentTypesBody {
  std::vector<std::string> supported_types;
  std::optional<std::string> default_agent_type;  // written as null when none

  static constexpr auto describe() {
    using R = AgentTypesBody;
    return rec::record("Body", rec::field("supportedTypes", &R::supported_types),
                       rec::field("defaultAgentType", &R::default_agent_type));
  }
};

struct DefaultWorkspaceBody {
  std::string default_workspace_id;

  static constexpr auto describe() {
    using R = DefaultWorkspaceBody;
    return rec::record("Body", rec::field("defaultWorkspaceId", &R::default_workspace_id));
  }
};

// Awaits the request prepared by get_actors_by_ids and passes a failure on unchanged. Rows follow
// the items of the answer in number and order, not the ids asked for, so callers should match them
// by id and not by position.
Pending<std::vector<records::ActorDirectoryRow>> read_actors(Pending<get_actors_by_ids::Resp> sent) {
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<records::ActorDirectoryRow> rows;
  rows.reserve(answer->items.size());
  // The loop variable is a non-const reference so that the strings move out of the answer, which
  // is not read again.
  for (get_actors_by_ids::Item& item : answer->items)
    rows.push_back({.id = std::move(item.id),
                    .display_name = std::move(item.display_name),
                    .kind = std::move(item.kind)});
  co_return rows;
}

// get_actors_by_ids returns a Pending without being a coroutine, so its empty result has to come
// from one.
Pending<std::vector<records::ActorDirectoryRow>> no_actors() {
  co_return std::vector<records::ActorDirectoryRow>{};
}

// agent_id is taken by value so that the coroutine owns the text while it waits; a view could
// outlive the caller's string.
Pending<AgentDefaults> read_defaults(Pending<get_agent_defaults::Resp> sent, std::string agent_id) {
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return get_agent_defaults::defaults_for(std::move(*answer), agent_id);
}

Pending<std::optional<std::string>> read_default_agent(Pending<get_effective_default_agent::Resp> sent) {
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->default_agent_id);
}

}  // namespace

Pending<std::optional<std::string>> CloudApiBackend::get_effective_default_agent(std::string_view team_id) {
  return read_default_agent(get<get_effective_default_agent::Resp>("/v1/teams/" + percent_encode(team_id) +
                                                                   "/members/me/effective-default-agent"));
}

// The body becomes JSON text before this function returns, so the span and the view need to stay
// valid only for the call itself.
Pending<void> CloudApiBackend::ensure_agent_types(std::span<const std::string> supported_agent_types,
                                                  std::optional<std::string_view> default_agent_type) {
  AgentTypesBody body{.supported_types = {supported_agent_types.begin(), supported_agent_types.end()},
                      .default_agent_type = std::nullopt};
  if (default_agent_type) body.default_agent_type = std::string(*default_agent_type);
  return post_once(shared_, "/v1/agents/types/ensure", rec::to_json(body));
}

// The agent in the path is the configured actor id, so this changes only the daemon's own
// defaults, whichever workspace is given.
Pending<void> CloudApiBackend::set_agent_default_workspace(std::string_view workspace_id) {
  const DefaultWorkspaceBody body{.default_workspace_id = std::string(workspace_id)};
  return patch_no_content("/v1/agents/" + percent_encode(shared_->config.actor_id) + "/defaults", body);
}

// The id is used in two forms: percent-encoded in the query, and as given for defaults_for, which
// gets it together with the answer.
Pending<AgentDefaults> CloudApiBackend::get_agent_defaults(std::string_view agent_id) {
  return read_defaults(
      get<get_agent_defaults::Resp>("/v1/runtime/agent-defaults?agentId=" + percent_encode(agent_id)),
      std::string(agent_id));
}

Pending<std::vector<records::ActorDirectoryRow>> CloudApiBackend::get_actors_by_ids(
    std::span<const std::string> actor_ids) {
  // An empty list succeeds with no rows and sends nothing. Other lists go out as they are,
  // duplicates included.
  if (actor_ids.empty()) return no_actors();
  const ActorsBody body{.actor_ids = {actor_ids.begin(), actor_ids.end()},
                        .team_id = shared_->config.team_id};
  return read_actors(post<get_actors_by_ids::Resp>("/v1/actors/by-ids", body, std::nullopt));
}

}  // namespace keshd::backend::cloud_api
