// Merging of streamed text pieces before they are forwarded one by one.

#include <utility>
#include <variant>
#include <vector>

#include "daemon/server/messaging/session_messaging.hpp"

namespace keshd::daemon::server::messaging {
namespace {

template <class Arm>
Arm* arm_of(kesh::AcpEvent& event) {
  return event.event ? std::get_if<Arm>(&*event.event) : nullptr;
}

// Appends `next` to `kept` when the two may be one event; false otherwise.
bool merge_into(RuntimeEvent& kept, RuntimeEvent& next) {
  if (kept.first != next.first || kept.second.acp_session_id != next.second.acp_session_id) return false;
  kesh::AcpEvent& into = kept.second.event;
  kesh::AcpEvent& from = next.second.event;
  if (auto* thinking = arm_of<kesh::AcpEvent::Thinking>(into)) {
    auto* more = arm_of<kesh::AcpEvent::Thinking>(from);
    if (more == nullptr) return false;
    thinking->value.text += more->value.text;
    return true;
  }
  if (auto* output = arm_of<kesh::AcpEvent::Output>(into)) {
    auto* more = arm_of<kesh::AcpEvent::Output>(from);
    // A finished reply starts no run: what follows is a new reply.
    if (more == nullptr || output->value.is_complete) return false;
    output->value.text += more->value.text;
    output->value.is_complete = more->value.is_complete;
    return true;
  }
  return false;
}

}  // namespace

std::vector<RuntimeEvent> coalesce_text_events(std::vector<RuntimeEvent> events) {
  std::vector<RuntimeEvent> out;
  out.reserve(events.size());
  for (RuntimeEvent& event : events) {
    if (!out.empty() && merge_into(out.back(), event)) continue;
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace keshd::daemon::server::messaging
