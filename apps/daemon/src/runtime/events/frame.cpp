/*
 * Builds event frames and the bounded channel that carries them to a runtime.
 */
#include "runtime/events/frame.hpp"

namespace keshd::runtime::events {

AcpEventFrame::AcpEventFrame(std::string session_id, kesh::AcpEvent event)
    : acp_session_id(std::move(session_id)), event(std::move(event)) {}

// Callable only on an rvalue, because the frame is changed in place and then moved out.
AcpEventFrame AcpEventFrame::with_reply_to(std::optional<std::string> reply) && {
  if (reply && reply->empty()) reply.reset();
  reply_to = std::move(reply);
  return std::move(*this);
}

std::pair<EventSender, EventReceiver> runtime_event_channel() {
  return core::sync::channel<AcpEventFrame>(kRuntimeEventCapacity);
}

}  // namespace keshd::runtime::events
