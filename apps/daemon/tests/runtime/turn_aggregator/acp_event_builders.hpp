/*
 * Builds agent events for tests without a running agent. Each helper fills one payload message and
 * passes it to a shared template, which wraps it in the matching arm of the event; the turn start
 * and end helpers go through the status helper.
 */
#pragma once

// Agent events as the translation makes them, for the turn tests.

#include <map>
#include <string>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::acp_events {

// The caller names the arm and the payload type is deduced, so the two must belong together for
// the arm to be built from the value.
template <class Arm, class Value>
kesh::AcpEvent event_of(Value value) {
  kesh::AcpEvent event;
  event.event = Arm{std::move(value)};
  return event;
}

inline kesh::AcpEvent thinking(std::string text) {
  return event_of<kesh::AcpEvent::Thinking>(kesh::AcpThinking{std::move(text)});
}

inline kesh::AcpEvent output(std::string text) {
  return event_of<kesh::AcpEvent::Output>(kesh::AcpOutput{std::move(text), false});
}

// The raw input and the parameters are set independently: neither is derived from the other, and
// both are empty unless given.
inline kesh::AcpEvent tool_use(std::string id, std::string name, std::string raw_input = {},
                               std::map<std::string, std::string> params = {}) {
  kesh::AcpToolUse call;
  call.tool_id = std::move(id);
  call.tool_name = std::move(name);
  call.raw_input_json = std::move(raw_input);
  call.params = std::move(params);
  return event_of<kesh::AcpEvent::ToolUse>(std::move(call));
}

inline kesh::AcpEvent tool_result(std::string id, bool success, std::string summary) {
  kesh::AcpToolResult result;
  result.tool_id = std::move(id);
  result.success = success;
  result.summary = std::move(summary);
  return event_of<kesh::AcpEvent::ToolResult>(std::move(result));
}

inline kesh::AcpEvent error(std::string message, std::string details) {
  return event_of<kesh::AcpEvent::Error>(kesh::AcpError{std::move(message), std::move(details)});
}

// Both arguments have the same type, so swapping them compiles and turns a start into an end.
inline kesh::AcpEvent status(kesh::AgentStatus from, kesh::AgentStatus to) {
  return event_of<kesh::AcpEvent::StatusChange>(kesh::AcpStatusChange{from, to});
}

// Idle -> Active.
inline kesh::AcpEvent turn_start() {
  return status(kesh::AgentStatus::AGENT_STATUS_IDLE, kesh::AgentStatus::AGENT_STATUS_ACTIVE);
}

// Active -> Idle.
inline kesh::AcpEvent turn_end() {
  return status(kesh::AgentStatus::AGENT_STATUS_ACTIVE, kesh::AgentStatus::AGENT_STATUS_IDLE);
}

inline kesh::AcpEvent permission_request(std::string id) {
  kesh::AcpPermissionRequest request;
  request.request_id = std::move(id);
  // The tool name is fixed, so requests from this helper differ only by id.
  request.tool_name = "bash";
  return event_of<kesh::AcpEvent::PermissionRequest>(std::move(request));
}

}  // namespace keshd::runtime::acp_events
