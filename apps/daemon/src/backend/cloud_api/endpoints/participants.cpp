// Writes to a session's participant rows, and the cloud's answers about an
// agent's permissions.

#include <utility>

#include "backend/cloud_api/answers/agents.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

// Whoever is added this way joins as a plain member; other roles are the
// cloud's to give.
constexpr std::string_view kMemberRole = "member";

// Body for adding a participant. The role is filled from kMemberRole and is not a choice of the
// caller.
struct ParticipantBody {
  std::string actor_id;
  std::string role;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("actorId", &ParticipantBody::actor_id),
                       rec::field("role", &ParticipantBody::role));
  }
};

struct ModelBody {
  std::string model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("model", &ModelBody::model));
  }
};

struct WorkspaceBody {
  std::string workspace_id;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("workspaceId", &WorkspaceBody::workspace_id));
  }
};

// The four texts are sent as the caller gave them. The agent that the grant is checked for is not
// among them: it is named in the request path.
struct GrantBody {
  std::string grant;
  std::string scope;
  std::string requester_actor_id;
  std::string request_id;

  static constexpr auto describe() {
    using R = GrantBody;
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("grant", &R::grant), rec::field("scope", &R::scope),
                       rec::field("requesterActorId", &R::requester_actor_id),
                       rec::field("requestId", &R::request_id));
  }
};

std::string participant_path(std::string_view session_id, std::string_view actor_id) {
  // The ids are encoded one by one, and the slashes between them are added afterwards so that they
  // remain separators.
  return "/v1/sessions/" + percent_encode(session_id) + "/participants/" + percent_encode(actor_id);
}

std::string agent_path(std::string_view agent_id) {
  return "/v1/agents/" + percent_encode(agent_id);
}

}  // namespace

// Callers learn success or failure and nothing about the row itself. To see the stored participant
// they need one of the reads, such as fetch_session_with_participants.
Pending<void> CloudApiBackend::upsert_session_participant(std::string_view session_id,
                                                          std::string_view actor_id) {
  // Ends at the collection, because the actor is named in the body. The model and workspace writes
  // below name the actor in the path instead.
  std::string path = "/v1/sessions/" + percent_encode(session_id) + "/participants";
  const ParticipantBody body{.actor_id = std::string(actor_id), .role = std::string(kMemberRole)};
  // An absent key: unlike insert_message, this request has no id of its own to offer as one.
  std::optional<std::string> no_idempotency_key;
  // The answer must be JSON, whatever its shape; it is then dropped.
  auto answer = co_await post<JsonValue>(std::move(path), body, std::move(no_idempotency_key));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A value-initialised expected<void> is the success state, which is how a Pending<void> reports
  // that nothing went wrong.
  co_return std::expected<void, BackendError>{};
}

// The model is sent untrimmed and unchecked. fetch_session_model trims what it reads and takes
// blank text as no model, so the text written and the text read back can differ.
Pending<void> CloudApiBackend::update_participant_model(std::string_view session_id,
                                                        std::string_view actor_id, std::string_view model) {
  std::string path = participant_path(session_id, actor_id) + "/model";
  const ModelBody body{.model = std::string(model)};
  co_return co_await patch_no_content(std::move(path), body);
}

Pending<void> CloudApiBackend::set_session_participant_workspace(std::string_view session_id,
                                                                 std::string_view actor_id,
                                                                 std::string_view workspace_id) {
  std::string path = participant_path(session_id, actor_id) + "/workspace";
  // An empty workspace id is sent as it is, not turned into null. fetch_session_workspace reads an
  // empty one as no workspace.
  const WorkspaceBody body{.workspace_id = std::string(workspace_id)};
  co_return co_await put_no_content(std::move(path), body);
}

Pending<AgentPermission> CloudApiBackend::check_agent_permission(std::string_view agent_id,
                                                                 std::string_view actor_id) {
  // The actor id sits in the query, so it has to be escaped as well: "a&b" becomes "a%26b" and
  // does not start a second parameter.
  std::string path = agent_path(agent_id) + "/permission?actorId=" + percent_encode(actor_id);
  auto answer = co_await get<check_agent_permission::Resp>(std::move(path));
  // A not-found answer is an error here and is not turned into a permission. Callers must tell
  // "could not ask" from a permission that denies.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return check_agent_permission::permission(std::move(*answer));
}

Pending<void> CloudApiBackend::verify_agent_management_grant(std::string_view grant, std::string_view scope,
                                                             std::string_view requester_actor_id,
                                                             std::string_view request_id) {
  // The grant is checked against the daemon's own agent, never the
  // requester's.
  std::string path = agent_path(shared_->config.actor_id) + "/management-grants/verify";
  // Owned copies of the caller's views, kept in the coroutine's frame while the request is under
  // way.
  const GrantBody body{
      .grant = std::string(grant),
      .scope = std::string(scope),
      .requester_actor_id = std::string(requester_actor_id),
      .request_id = std::string(request_id),
  };
  std::optional<std::string> no_idempotency_key;
  // The JSON in the answer is not looked at. The grant counts as verified when this POST succeeds,
  // so a refusal has to arrive as a failed request.
  auto answer = co_await post<JsonValue>(std::move(path), body, std::move(no_idempotency_key));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, BackendError>{};
}

Pending<std::vector<std::string>> CloudApiBackend::list_agent_admin_member_actor_ids(
    std::string_view agent_id) {
  std::string path = agent_path(agent_id) + "/admin-members";
  auto answer = co_await get<list_agent_admin_member_actor_ids::Resp>(std::move(path));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The explicit move is needed: items is a member of a local and not a local itself, so a plain
  // co_return would copy the vector.
  co_return std::move(answer->items);
}

}  // namespace keshd::backend::cloud_api
