/*
 * Sends agent events one by one, in the order given, through the trace and then the session's
 * sink.
 */
#include "runtime/pi_rpc/events/emit.hpp"

#include "runtime/agent_trace/agent_trace.hpp"

namespace keshd::runtime::pi_rpc::events {

void emit_event(const runtime::events::EventSink& sink, std::string_view session_id,
                const std::optional<std::string>& reply_to, kesh::AcpEvent event) {
  // Logged first because the next statement moves the event into the frame, after which its
  // content can no longer be relied on.
  agent_trace::log_acp_event(session_id, event);
  runtime::events::AcpEventFrame frame =
      runtime::events::AcpEventFrame(std::string(session_id), std::move(event)).with_reply_to(reply_to);
  // Refused only when the runtime is gone; the frame has nowhere to go.
  (void)sink.send(std::move(frame));
}

void emit_events(const runtime::events::EventSink& sink, std::string_view session_id,
                 const std::optional<std::string>& reply_to, std::vector<kesh::AcpEvent> events) {
  // A non-const reference, so each event is moved out of the vector rather than copied.
  for (kesh::AcpEvent& event : events)
    emit_event(sink, session_id, reply_to, std::move(event));
}

}  // namespace keshd::runtime::pi_rpc::events
