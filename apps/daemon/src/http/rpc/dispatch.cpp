/*
 * Bridges an HTTP request to the daemon's main loop: the raw body goes onto the RPC queue and the
 * encoded answer comes back through a oneshot channel. dispatch settles authentication, scope, the
 * presence of the queue and an empty body first, so nothing refused on those grounds reaches the
 * loop. It then waits up to reply_limit and maps each way of failing to its own error text.
 */
#include "http/rpc/dispatch.hpp"

#include <string>
#include <utility>

#include "core/sync/oneshot.hpp"
#include "http/auth/auth.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::rpc {
namespace {

using errors::ErrorCode;
using errors::HttpError;

Response fail(ErrorCode code, std::string detail) {
  return errors::into_response(HttpError::make(code, std::move(detail)));
}

}  // namespace

boost::asio::awaitable<Response> dispatch(Request request, state::HttpState state,
                                          std::chrono::milliseconds reply_limit) {
  auto caller = auth::authenticate(request, state);
  if (!caller) co_return errors::into_response(caller.error());
  if (auto allowed = auth::require_scope(*caller, auth::kSessionsWrite); !allowed)
    co_return errors::into_response(allowed.error());
  if (!state.local_rpc)
    co_return fail(ErrorCode::runtime_unavailable,
                   "local rpc bridge not attached (daemon actor loop not running)");
  if (request.body.empty()) co_return fail(ErrorCode::validation_failed, "empty rpc payload");

  // The reply has two layers: the channel's own result tells whether an answer came at all, and
  // the expected inside it holds either the response bytes or the loop's error text.
  auto [reply_tx, reply_rx] = core::sync::oneshot<std::expected<state::Bytes, std::string>>();
  state::LocalRpcRequest queued{.request = state::Bytes(request.body.begin(), request.body.end()),
                                .reply = std::move(reply_tx)};
  if (auto sent = co_await state.local_rpc->send(std::move(queued)); !sent)
    co_return fail(ErrorCode::runtime_unavailable, "daemon actor loop unavailable (rpc bridge closed)");
  auto reply = co_await reply_rx.receive_for(reply_limit);
  if (!reply) {
    if (reply.error() == core::sync::OneshotError::TimedOut)
      co_return fail(ErrorCode::runtime_unavailable, "rpc dispatch timed out");
    co_return fail(ErrorCode::runtime_unavailable, "daemon actor loop dropped the rpc reply");
  }
  // `*reply` is the loop's expected, so this tests the RPC's outcome; `**reply` below is its
  // bytes.
  if (!*reply) co_return fail(ErrorCode::validation_failed, "rpc dispatch failed: " + reply->error());
  const state::Bytes& bytes = **reply;
  co_return Response{.status = 200,
                     .headers = {{"content-type", "application/x-protobuf"}, {"cache-control", "no-store"}},
                     .body = std::string(bytes.begin(), bytes.end())};
}

}  // namespace keshd::http::rpc

#pragma GCC diagnostic pop
