/*
 * Serves the onboarding status and the invite claim as coroutines over the shared
 * OnboardingService. The local structs describe the JSON bodies, and their describe functions bind
 * each member to its key. Both handlers take the state by value, which keeps the service alive
 * while a claim is awaited.
 */
#include "http/setup/setup_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "http/auth/auth.hpp"
#include "http/errors/json_body.hpp"
#include "quorval/records/json.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::setup {
namespace {

using errors::ErrorCode;
using errors::HttpError;

constexpr std::string_view kLogTarget = "keshd::http::setup";

struct SetupStatusResponse {
  bool claimed = false;
  // The ids stay unset while unclaimed, and also when the service reports a claim but has no
  // identity to give.
  std::optional<std::string> actor_id;
  std::optional<std::string> team_id;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = SetupStatusResponse;
    return rec::record("SetupStatusResponse", rec::field("claimed", &R::claimed),
                       rec::field("actorId", &R::actor_id), rec::field("teamId", &R::team_id));
  }
};

struct ClaimRequest {
  std::string invite_url;

  // The key strings here are the wire format: renaming a member is harmless, but changing a string
  // breaks clients.
  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("ClaimRequest", rec::field("inviteUrl", &ClaimRequest::invite_url));
  }
};

struct ClaimResponse {
  std::string actor_id;
  std::string team_id;
  std::string display_name;
  bool requires_restart = true;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ClaimResponse;
    return rec::record("ClaimResponse", rec::field("actorId", &R::actor_id),
                       rec::field("teamId", &R::team_id), rec::field("displayName", &R::display_name),
                       rec::field("requiresRestart", &R::requires_restart));
  }
};

}  // namespace

// Reads only the state and ignores the request, so no token is checked. A missing service gives
// the same answer as an unclaimed daemon.
boost::asio::awaitable<Response> setup_status(Request /*request*/, state::HttpState state) {
  SetupStatusResponse status;
  if (state.onboarding && state.onboarding->is_claimed()) {
    status.claimed = true;
    if (auto identity = state.onboarding->identity()) {
      status.actor_id = std::move(identity->actor_id);
      status.team_id = std::move(identity->team_id);
    }
  }
  co_return Response::json(200, quorval::records::to_json(status));
}

// The checks run from the caller to the daemon: root token, body, service present, not yet
// claimed. The first that fails decides the answer, so a caller without the root token learns
// nothing about the later ones.
boost::asio::awaitable<Response> setup_claim(Request request, state::HttpState state) {
  if (auto root = auth::authenticate_root(request, state); !root)
    co_return errors::into_response(root.error());
  auto body = errors::read_json_body<ClaimRequest>(request);
  // The error is already a complete response and needs no into_response.
  if (!body) co_return std::move(body.error());
  if (!state.onboarding)
    co_return errors::into_response(
        HttpError::make(ErrorCode::runtime_unavailable, "no daemon actor loop behind this HTTP server"));
  if (state.onboarding->is_claimed())
    co_return errors::into_response(HttpError::make(
        ErrorCode::conflict,
        "daemon is already onboarded; re-onboard with `keshd init <invite-url>` and restart"));
  // The only wait in this handler; the invite text is moved into the call and must not be used
  // afterwards.
  auto claimed = co_await state.onboarding->claim(std::move(body->invite_url));
  if (!claimed)
    co_return errors::into_response(
        HttpError::make(ErrorCode::validation_failed, "invite claim failed: " + claimed.error()));
  // Logged before the answer is built, because the ids are moved out of claimed just below.
  log::info(kLogTarget, "daemon onboarded via /v1/setup/claim",
            {{"actor_id", claimed->actor_id}, {"team_id", claimed->team_id}});
  const ClaimResponse answer{.actor_id = std::move(claimed->actor_id),
                             .team_id = std::move(claimed->team_id),
                             .display_name = std::move(claimed->display_name),
                             .requires_restart = true};
  co_return Response::json(200, quorval::records::to_json(answer));
}

}  // namespace keshd::http::setup

#pragma GCC diagnostic pop
