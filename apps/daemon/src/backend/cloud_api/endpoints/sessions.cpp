// Session creation for scheduled jobs, chat bindings, rosters, a session
// with its participants, and the team's session listing.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "backend/cloud_api/answers/sessions.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "backend/records/session_roster.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace with_participants = fetch_session_with_participants;

// The page size the cloud serves.
constexpr std::uint32_t kMaxSessionPage = 100;

struct CronSessionBody {
  std::string team_id;
  std::string primary_agent_actor_id;
  std::string title;
  // Left out of the JSON when absent, instead of being written as null. An id that is present but
  // empty is still written.
  std::optional<std::string> cron_job_id;

  static constexpr auto describe() {
    using R = CronSessionBody;
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("teamId", &R::team_id),
                       rec::field("primaryAgentActorId", &R::primary_agent_actor_id),
                       rec::field("title", &R::title),
                       rec::field("cronJobId", &R::cron_job_id).skip_if_none());
  }
};

bool is_not_found(const BackendError& error) {
  return std::holds_alternative<error::backend_error::NotFound>(error.value());
}

std::string session_path(std::string_view session_id) {
  return "/v1/sessions/" + percent_encode(session_id);
}

// Stands in for times the cloud leaves out, in session_row and participant_rows. Such a time says
// when the answer was read, so reading the same session twice can give two different values.
records::UtcTime now() {
  return std::chrono::system_clock::now();
}

// Takes the session by value so that its strings can be moved out. The summary, creator and
// primary agent are not filled from the answer, so callers must not take their absence as a
// statement by the cloud.
records::BackendSessionRow session_row(with_participants::CloudSession session) {
  return {
      .session_id = std::move(session.id),
      .team_id = std::move(session.team_id),
      .mode = std::move(session.mode),
      .title = std::move(session.title),
      .summary = {},
      .created_by = std::nullopt,
      .primary_agent_id = std::nullopt,
      .idea_id = std::move(session.idea_id),
      .parent_session_id = std::move(session.parent_session_id),
      .thread_root_message_id = std::move(session.thread_root_message_id),
      .created_at = session.created_at ? session.created_at->time : now(),
  };
}

// Every participant, in the cloud's order, under the session id the cloud
// answered with.
std::vector<records::BackendParticipantRow> participant_rows(const std::string& session_id,
                                                             with_participants::CloudParticipants answer) {
  std::vector<records::BackendParticipantRow> rows;
  rows.reserve(answer.items.size());
  // The reference is not const because the ids and roles are moved out of the answer, which this
  // function owns.
  for (with_participants::CloudParticipant& participant : answer.items) {
    rows.push_back({
        .session_id = session_id,
        .actor_id = std::move(participant.actor_id),
        .role = std::move(participant.role),
        .joined_at = participant.joined_at ? participant.joined_at->time : now(),
    });
  }
  return rows;
}

// A session read names the team it is read for.
std::string session_target(std::string_view session_id, std::string_view team_id) {
  // The query is already open in the result, so a further parameter has to be joined with "&" and
  // not "?".
  return session_path(session_id) + "?teamId=" + percent_encode(team_id);
}

std::string participants_target(std::string_view session_id, std::string_view team_id) {
  return session_path(session_id) + "/participants?teamId=" + percent_encode(team_id);
}

records::BackendSessionAndParticipants with_participants_result(
    with_participants::CloudSession session, with_participants::CloudParticipants participants) {
  records::BackendSessionAndParticipants result;
  // The order matters: the session's id is moved into the row here, and the next line reads it
  // back from the row. After this line session.id no longer holds a dependable value.
  result.session = session_row(std::move(session));
  result.participants = participant_rows(result.session.session_id, std::move(participants));
  return result;
}

ActorSessionPage session_page(list_actor_session_ids::Page page) {
  // Read while the page is still whole, since the loop below moves the ids and times out of its
  // items.
  std::optional<std::string> next = list_actor_session_ids::next_cursor(page);
  std::vector<ActorSessionRef> sessions;
  sessions.reserve(page.items.size());
  for (list_actor_session_ids::ListItem& item : page.items) {
    sessions.push_back(
        {.session_id = std::move(item.id), .last_message_at = std::move(item.last_message_at)});
  }
  return {std::move(sessions), std::move(next)};
}

}  // namespace

// GCC 12 inlines Asio's frame allocation into this coroutine and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Pending<records::BackendSessionAndParticipants> CloudApiBackend::fetch_session_with_participants(
    std::string_view session_id) {
  // The two reads run one after the other, and the second is sent once the first has succeeded.
  // Either failure fails the whole call, so callers never get a session without its participant
  // list. A missing session is an error here, whereas get_session_binding turns it into nullopt.
  auto session =
      co_await get<with_participants::CloudSession>(session_target(session_id, shared_->config.team_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto participants = co_await get<with_participants::CloudParticipants>(
      participants_target(session_id, shared_->config.team_id));
  if (!participants) co_return std::unexpected(std::move(participants.error()));
  // Both answers are owned by this coroutine and not used again, so their contents are moved into
  // the result.
  co_return with_participants_result(std::move(*session), std::move(*participants));
}

#pragma GCC diagnostic pop

Pending<ActorSessionPage> CloudApiBackend::list_actor_session_ids(std::string_view team_id,
                                                                  std::optional<std::string_view> cursor,
                                                                  std::uint32_t limit) {
  // Brings the limit into 1 to 100: 0 becomes 1, 30 stays 30 and 500 becomes 100. A caller that
  // asked for more must follow the cursor and not take a page of 100 as the end.
  const std::uint32_t page_size = limit == 0 ? 1 : std::min(limit, kMaxSessionPage);
  // The kind is fixed, so callers of this listing cannot ask for another one.
  std::string target = "/v1/sessions?teamId=" + percent_encode(team_id) +
                       "&limit=" + std::to_string(page_size) + "&kind=regular";
  // An empty cursor means the same as none and reads the first page. To go on, callers pass the
  // next cursor that session_page returned, unescaped, because it is encoded here.
  if (cursor && !cursor->empty()) target += "&cursor=" + percent_encode(*cursor);
  auto page = co_await get<list_actor_session_ids::Page>(std::move(target));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return session_page(std::move(*page));
}

Pending<records::SessionRoster> CloudApiBackend::get_session_roster(std::string_view session_id) {
  std::string target = session_path(session_id) + "/roster";
  // The outcome is handed on untouched, so a not-found answer stays an error.
  co_return co_await get<records::SessionRoster>(std::move(target));
}

Pending<std::optional<std::string>> CloudApiBackend::get_session_binding(std::string_view session_id) {
  std::string target = session_target(session_id, shared_->config.team_id);
  auto answer = co_await get<get_session_binding::Resp>(std::move(target));
  if (!answer) {
    // A missing session and a session without a binding need no different handling by the caller,
    // so not found becomes a successful nullopt. Other failures are passed on.
    if (is_not_found(answer.error())) co_return std::nullopt;
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return get_session_binding::session_binding(std::move(*answer));
}

Pending<std::string> CloudApiBackend::create_cron_session(std::string_view team_id,
                                                          std::string_view primary_agent_actor_id,
                                                          std::string_view title,
                                                          std::optional<std::string_view> cron_job_id) {
  // The job id needs the explicit conversion because a string_view does not turn into a string
  // implicitly, and so neither do their optionals.
  const CronSessionBody body{
      .team_id = std::string(team_id),
      .primary_agent_actor_id = std::string(primary_agent_actor_id),
      .title = std::string(title),
      .cron_job_id = cron_job_id ? std::optional<std::string>(*cron_job_id) : std::nullopt,
  };
  std::optional<std::string> no_idempotency_key;
  std::string path = "/v1/sessions/cron";
  auto answer =
      co_await post<create_cron_session::Resp>(std::move(path), body, std::move(no_idempotency_key));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Moves the id out of the local answer, which saves a copy.
  co_return std::move(answer->session_id);
}

}  // namespace keshd::backend::cloud_api
