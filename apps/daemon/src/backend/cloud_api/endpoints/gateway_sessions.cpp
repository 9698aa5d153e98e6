// Chat gateway sessions and the external actors who write in chats. Each
// operation is one pipeline request; the team id is always the caller's.

#include <vector>

#include "backend/cloud_api/answers/gateway.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/records/sessions.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace rec = quorval::records;

// Member names follow the C++ style and the keys in describe() the cloud's, so source_id is
// written as "sourceId". A new member is not sent until it has a field there.
struct UpsertExternalActorBody {
  std::string team_id;
  std::string source;
  std::string source_id;
  std::string display_name;

  static constexpr auto describe() {
    using R = UpsertExternalActorBody;
    return rec::record("UpsertExternalActorBody", rec::field("teamId", &R::team_id),
                       rec::field("source", &R::source), rec::field("sourceId", &R::source_id),
                       rec::field("displayName", &R::display_name));
  }
};

// The two lists are separate fields, and nothing here checks that an owner is also among the
// participants; the caller has to fill both as it wants them.
struct EnsureGatewaySessionBody {
  std::string team_id;
  std::string binding;
  std::string title;
  std::string primary_agent_actor_id;
  std::vector<std::string> owner_member_actor_ids;
  std::vector<std::string> participant_actor_ids;

  static constexpr auto describe() {
    using R = EnsureGatewaySessionBody;
    return rec::record("EnsureGatewaySessionBody", rec::field("teamId", &R::team_id),
                       rec::field("binding", &R::binding), rec::field("title", &R::title),
                       rec::field("primaryAgentActorId", &R::primary_agent_actor_id),
                       rec::field("ownerMemberActorIds", &R::owner_member_actor_ids),
                       rec::field("participantActorIds", &R::participant_actor_ids));
  }
};

struct AttachGatewaySessionBody {
  std::string binding;
  std::string session_id;

  static constexpr auto describe() {
    using R = AttachGatewaySessionBody;
    return rec::record("AttachGatewaySessionBody", rec::field("binding", &R::binding),
                       rec::field("sessionId", &R::session_id));
  }
};

struct DetachGatewaySessionBody {
  std::string acp_session_id;

  static constexpr auto describe() {
    using R = DetachGatewaySessionBody;
    return rec::record("DetachGatewaySessionBody", rec::field("acpSessionId", &R::acp_session_id));
  }
};

using GatewaySessionList = rpc_list_gateway_sessions::Resp<records::GatewaySessionRow>;

// Looks at which alternative the error's variant holds, so the answer does not depend on the
// wording of a message.
bool is_not_found(const BackendError& error) {
  return std::holds_alternative<error::backend_error::NotFound>(error.value());
}

}  // namespace

// The four views are copied into the body before the request is awaited, so they are not read
// while it is under way. They must still be valid when the coroutine starts to run.
Pending<std::string> CloudApiBackend::rpc_upsert_external_actor(std::string_view team_id,
                                                                std::string_view source,
                                                                std::string_view source_id,
                                                                std::string_view display_name) {
  const UpsertExternalActorBody body{.team_id = std::string(team_id),
                                     .source = std::string(source),
                                     .source_id = std::string(source_id),
                                     .display_name = std::string(display_name)};
  auto answer = co_await post<rpc_upsert_external_actor::Resp>("/v1/actors/external", body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->actor_id);
}

// There are three outcomes: a session, an empty optional when the cloud answers not found, and an
// error for everything else. A caller must not take an error to mean that the session does not
// exist.
Pending<std::optional<GatewaySessionByAcp>> CloudApiBackend::get_gateway_session_by_acp_id(
    std::string_view acp_session_id) {
  auto answer = co_await get<get_gateway_session_by_acp_id::Resp>("/v1/sessions/by-acp/" +
                                                                  percent_encode(acp_session_id));
  if (!answer) {
    // The cloud knows no session for this agent session.
    if (is_not_found(answer.error())) co_return std::optional<GatewaySessionByAcp>();
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return get_gateway_session_by_acp_id::session_and_key(std::move(*answer));
}

// A detached value of false is a successful result; only a failed request or an unreadable answer
// is an error.
Pending<bool> CloudApiBackend::rpc_detach_gateway_session(std::string_view acp_session_id) {
  const DetachGatewaySessionBody body{.acp_session_id = std::string(acp_session_id)};
  auto answer =
      co_await post<rpc_detach_gateway_session::Resp>("/v1/sessions/gateway/detach", body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->detached;
}

// Makes one request and follows no further pages, so the caller gets the items of this one answer.
// The limit is passed on unchecked, and 0 goes out as "limit=0".
Pending<std::vector<records::GatewaySessionRow>> CloudApiBackend::rpc_list_gateway_sessions(
    std::string_view team_id, std::string_view gateway_key, std::uint32_t limit) {
  // Both strings are encoded because a "&" or "=" inside them would otherwise be read as part of
  // the query's structure. Team "t1", key "k1" and limit 20 give
  // "/v1/sessions/gateway?teamId=t1&gatewayKey=k1&limit=20".
  std::string path = "/v1/sessions/gateway?teamId=" + percent_encode(team_id) +
                     "&gatewayKey=" + percent_encode(gateway_key) + "&limit=" + std::to_string(limit);
  auto answer = co_await get<GatewaySessionList>(std::move(path));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->items);
}

// Both parameters have the same type, so swapped arguments would still compile: the binding comes
// first, then the session id.
Pending<std::optional<std::string>> CloudApiBackend::rpc_attach_gateway_session(std::string_view binding,
                                                                                std::string_view session_id) {
  const AttachGatewaySessionBody body{.binding = std::string(binding), .session_id = std::string(session_id)};
  auto answer =
      co_await post<rpc_attach_gateway_session::Resp>("/v1/sessions/gateway/attach", body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The outer level of the result reports whether the request worked; the optional inside is
  // whatever attached_session draws from the answer.
  co_return rpc_attach_gateway_session::attached_session(std::move(*answer));
}

// Four views and then two spans follow each other, so the compiler cannot catch arguments in the
// wrong order; owners come before participants.
Pending<EnsuredGatewaySession> CloudApiBackend::rpc_ensure_gateway_session(
    std::string_view team_id, std::string_view binding, std::string_view title,
    std::string_view primary_agent_actor_id, std::span<const std::string> owner_member_actor_ids,
    std::span<const std::string> participant_actor_ids) {
  // The lists are copied as given, with their order and any duplicates, and an empty span becomes
  // an empty list. Naming each member keeps the similar strings from being mixed up.
  const EnsureGatewaySessionBody body{
      .team_id = std::string(team_id),
      .binding = std::string(binding),
      .title = std::string(title),
      .primary_agent_actor_id = std::string(primary_agent_actor_id),
      .owner_member_actor_ids = {owner_member_actor_ids.begin(), owner_member_actor_ids.end()},
      .participant_actor_ids = {participant_actor_ids.begin(), participant_actor_ids.end()}};
  auto answer =
      co_await post<rpc_ensure_gateway_session::Resp>("/v1/sessions/gateway/ensure", body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Filled by position: the session id must come before the gateway session id, and a swap of the
  // two would not be noticed by the compiler.
  co_return EnsuredGatewaySession{std::move(answer->session_id), std::move(answer->gateway_session_id),
                                  answer->created};
}

}  // namespace keshd::backend::cloud_api
