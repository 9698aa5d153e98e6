#pragma once

// The requests that cross from HTTP handlers into the daemon's main loop,
// each over a bounded queue the daemon creates and with a one-shot reply the
// handler waits on. A request the loop drops unanswered reads as Closed on
// the handler's side.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::http::state {

using Bytes = std::vector<std::uint8_t>;

// POST /v1/workspaces: the trimmed path; the reply is one JSON text, an
// object with `ok` and either `result` or `error`.
struct RegisterWorkspaceRequest {
  std::string path;
  core::sync::OneshotSender<std::string> reply;
};

// POST /v1/rpc: an encoded RpcRequest; the reply is the encoded RpcResponse
// or an error text.
struct LocalRpcRequest {
  Bytes request;
  core::sync::OneshotSender<std::expected<Bytes, std::string>> reply;
};

// POST /v1/session-live/ingest: an encoded LiveEventEnvelope of a session;
// the reply is success or an error text.
struct LocalLiveIngestRequest {
  std::string session_id;
  Bytes payload;
  core::sync::OneshotSender<std::expected<void, std::string>> reply;
};

// POST /v1/config/reload: asks the loop to reload the chat channels; no
// reply.
struct ConfigReloadRequest {};

}  // namespace keshd::http::state
