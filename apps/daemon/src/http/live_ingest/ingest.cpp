/*
 * Checks a request in a fixed order, queues its body for the daemon's main loop and waits for the
 * loop's verdict. The session id is read from the query by a small form decoder. The answer comes
 * back through a one-shot channel whose sending half travels with the queued request, and each way
 * it can fail becomes its own error response.
 */
#include "http/live_ingest/ingest.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/sync/oneshot.hpp"
#include "core/text.hpp"
#include "http/auth/auth.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::live_ingest {
namespace {

using errors::ErrorCode;
using errors::HttpError;

Response fail(ErrorCode code, std::string detail) {
  return errors::into_response(HttpError::make(code, std::move(detail)));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded query value: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out.push_back(' ');
    } else if (value[i] == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
               hex_digit(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The first `session_id` of the query.
std::optional<std::string> session_id_of(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) == "session_id")
      return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Response> ingest(Request request, state::HttpState state,
                                        std::chrono::milliseconds reply_limit) {
  auto caller = auth::authenticate(request, state);
  if (!caller) co_return errors::into_response(caller.error());
  const auto raw_session = session_id_of(request.query);
  if (!raw_session)
    co_return Response::plain(400, "Failed to deserialize query string: missing field `session_id`");
  // The scope is checked after the query, so a caller without it who also omits session_id gets
  // the 400, not the 403.
  if (auto allowed = auth::require_scope(*caller, auth::kSessionsWrite); !allowed)
    co_return errors::into_response(allowed.error());

  std::string session_id(text::trim(*raw_session));
  if (session_id.empty()) co_return fail(ErrorCode::validation_failed, "session_id is required");
  if (!state.local_live_ingest)
    co_return fail(ErrorCode::runtime_unavailable,
                   "local live-ingest bridge not attached (daemon actor loop not running)");
  if (request.body.empty()) co_return fail(ErrorCode::validation_failed, "empty live envelope payload");

  // The loop gets reply_tx inside the request, and this coroutine keeps reply_rx to wait on.
  auto [reply_tx, reply_rx] = core::sync::oneshot<std::expected<void, std::string>>();
  state::LocalLiveIngestRequest queued{.session_id = std::move(session_id),
                                       .payload = state::Bytes(request.body.begin(), request.body.end()),
                                       .reply = std::move(reply_tx)};
  if (auto sent = co_await state.local_live_ingest->send(std::move(queued)); !sent)
    co_return fail(ErrorCode::runtime_unavailable,
                   "daemon actor loop unavailable (live-ingest bridge closed)");
  // The limit covers only this wait, not the send before it. The request is already queued by now,
  // so a timeout does not prove that the envelope went unrouted.
  auto reply = co_await reply_rx.receive_for(reply_limit);
  if (!reply) {
    if (reply.error() == core::sync::OneshotError::TimedOut)
      co_return fail(ErrorCode::runtime_unavailable, "live ingest timed out");
    co_return fail(ErrorCode::runtime_unavailable, "daemon actor loop dropped the live-ingest reply");
  }
  // The outer expected says whether a reply came at all, the inner one whether the loop accepted
  // the envelope.
  if (!*reply) co_return fail(ErrorCode::validation_failed, "live ingest failed: " + reply->error());
  co_return Response::plain(202, "");
}

}  // namespace keshd::http::live_ingest

#pragma GCC diagnostic pop
