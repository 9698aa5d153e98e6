#pragma once

// Queues agent events for a session's runtime: each is written to the agent
// trace, framed for the session with the turn's reply-to and sent through
// the session's sink. A frame the sink refuses (the runtime is gone) is
// dropped without a word. Never waits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/events/sink.hpp"

namespace keshd::runtime::pi_rpc::events {

void emit_event(const runtime::events::EventSink& sink, std::string_view session_id,
                const std::optional<std::string>& reply_to, kesh::AcpEvent event);

void emit_events(const runtime::events::EventSink& sink, std::string_view session_id,
                 const std::optional<std::string>& reply_to, std::vector<kesh::AcpEvent> events);

}  // namespace keshd::runtime::pi_rpc::events
