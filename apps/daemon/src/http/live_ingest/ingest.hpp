#pragma once

// POST /v1/session-live/ingest?session_id=... ("sessions:write"): one
// encoded live envelope of a session handed to the main loop, which routes
// it as if it had come on that session's live topic. The body goes unread
// onto the live-ingest queue; the handler waits at most 20 s and answers 202
// with an empty body.
// A query without `session_id` is refused 400 "Failed to deserialize query
// string: missing field `session_id`". Then, in this order: 422
// "session_id is required" (blank); 503 "local live-ingest bridge not
// attached (daemon actor loop not running)"; 422 "empty live envelope
// payload"; 503 "daemon actor loop unavailable (live-ingest bridge
// closed)", "live ingest timed out", "daemon actor loop dropped the
// live-ingest reply"; 422 "live ingest failed: {}" with the loop's text.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::live_ingest {

inline constexpr std::chrono::seconds kReplyLimit{20};

boost::asio::awaitable<Response> ingest(Request request, state::HttpState state,
                                        std::chrono::milliseconds reply_limit = kReplyLimit);

}  // namespace keshd::http::live_ingest
