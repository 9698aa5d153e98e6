#pragma once

// POST /v1/workspaces ("workspace:write"): registers a workspace folder
// through the daemon's main loop. Body {"path": "..."} (other keys ignored);
// the trimmed path goes onto the registration queue and the handler waits,
// without a limit, for the loop's JSON reply:
//   {"ok":true,"result":{"workspace_id","path","display_name"}} answers 200
//   with those three strings (empty when not strings);
//   anything else answers 500 with the reply's `error` text, else
//   "workspace registration failed".
// Refusals: 422 "path must not be empty"; 503 "workspace registration not
// available" (no queue) and "daemon actor unavailable" (queue closed); 500
// "daemon actor dropped the request", "malformed actor reply: {}" and
// "actor reply missing result".

#include <boost/asio/awaitable.hpp>

#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::workspaces {

boost::asio::awaitable<Response> register_workspace(Request request, state::HttpState state);

}  // namespace keshd::http::workspaces
