#pragma once

// POST /v1/rpc ("sessions:write"): one team RPC request put to the daemon as
// if it had come over MQTT. The body (an encoded RpcRequest, whatever its
// content type) goes unread onto the RPC queue into the main loop, and the
// handler waits at most 20 s for the encoded RpcResponse, answered 200 as
// application/x-protobuf with cache-control no-store.
// Refusals, in this order: 503 "local rpc bridge not attached (daemon actor
// loop not running)"; 422 "empty rpc payload"; 503 "daemon actor loop
// unavailable (rpc bridge closed)", "rpc dispatch timed out", "daemon actor
// loop dropped the rpc reply"; 422 "rpc dispatch failed: {}" with the loop's
// error text. A timed-out request is not withdrawn.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/errors/message.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::rpc {

inline constexpr std::chrono::seconds kReplyLimit{20};

boost::asio::awaitable<Response> dispatch(Request request, state::HttpState state,
                                          std::chrono::milliseconds reply_limit = kReplyLimit);

}  // namespace keshd::http::rpc
