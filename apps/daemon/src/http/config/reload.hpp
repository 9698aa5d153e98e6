#pragma once

// POST /v1/config/reload ("admin"): asks the daemon's main loop to reload
// its chat channels, as the control word `channel-reload` does. Answers
// {"reloaded":true} as soon as the request is queued; the reload's outcome
// shows only in the daemon log.
// Refusals: 503 "no daemon actor loop behind this HTTP server" (no queue);
// 500 "daemon loop is gone" (queue closed).

#include <boost/asio/awaitable.hpp>

#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::config {

boost::asio::awaitable<Response> reload_config(Request request, state::HttpState state);

}  // namespace keshd::http::config
