#pragma once

// The setup routes, through which an unclaimed daemon is onboarded:
//   GET /v1/setup/status (no token): {"claimed", "actorId", "teamId"}, the
//     ids null unless claimed; claimed false when no onboarding is bound;
//   POST /v1/setup/claim (root token): {"inviteUrl"} claims the invite and
//     answers {"actorId","teamId","displayName","requiresRestart":true}.
//     Refusals: 503 "no daemon actor loop behind this HTTP server" (no
//     onboarding); 409 "daemon is already onboarded; re-onboard with `keshd
//     init <invite-url>` and restart"; 422 "invite claim failed: {}".

#include <boost/asio/awaitable.hpp>

#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::setup {

boost::asio::awaitable<Response> setup_status(Request request, state::HttpState state);
boost::asio::awaitable<Response> setup_claim(Request request, state::HttpState state);

}  // namespace keshd::http::setup
