/*
 * Builds agent events with fixed ids and names, so that the trace tests can compare whole output
 * lines byte for byte. The other event builders go through with(), which sets the payload and the
 * model; a test changes only the fields it takes as arguments. ticking_clock supplies predictable
 * times to go with them.
 */
#pragma once

// Agent events for the trace tests, one builder per kind.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/turn_trace/trace.hpp"

namespace keshd::runtime::turn_trace::test_events {

inline kesh::AcpEvent with(kesh::AcpEvent::Event arm, std::string model = "") {
  kesh::AcpEvent event;
  event.model = std::move(model);
  event.event = std::move(arm);
  return event;
}

inline kesh::AcpEvent thinking(std::string text, std::string model = "") {
  return with(kesh::AcpEvent::Thinking{{.text = std::move(text)}}, std::move(model));
}

// A chunk is incomplete unless the caller says otherwise, so by default the trace holds its text
// back for a later chunk to join.
inline kesh::AcpEvent output(std::string text, bool complete = false, std::string model = "") {
  return with(kesh::AcpEvent::Output{{.text = std::move(text), .is_complete = complete}}, std::move(model));
}

// The id "c1" is the same in tool_result, so the two read as one call.
inline kesh::AcpEvent tool_use(std::string raw_input, std::string raw_output = "") {
  kesh::AcpToolUse use;
  use.tool_id = "c1";
  use.tool_name = "bash";
  use.tool_kind = "execute";
  use.status = "in_progress";
  use.raw_input_json = std::move(raw_input);
  use.raw_output_json = std::move(raw_output);
  return with(kesh::AcpEvent::ToolUse{std::move(use)});
}

inline kesh::AcpEvent tool_result(bool success, std::string summary, std::string raw_output = "") {
  kesh::AcpToolResult result;
  result.tool_id = "c1";
  result.success = success;
  result.summary = std::move(summary);
  result.raw_output_json = std::move(raw_output);
  return with(kesh::AcpEvent::ToolResult{std::move(result)});
}

inline kesh::AcpEvent error(std::string message, std::string details) {
  return with(kesh::AcpEvent::Error{{.message = std::move(message), .details = std::move(details)}});
}

inline kesh::AcpEvent permission(std::string description) {
  kesh::AcpPermissionRequest request;
  request.request_id = "ui-1";
  request.tool_name = "Allow bash?";
  request.description = std::move(description);
  return with(kesh::AcpEvent::PermissionRequest{std::move(request)});
}

// Takes plain numbers and casts them, which lets a test pass values that have no status name, such
// as 9 or -1.
inline kesh::AcpEvent status(std::int32_t from, std::int32_t to) {
  return with(kesh::AcpEvent::StatusChange{{.old_status = static_cast<kesh::AgentStatus>(from),
                                            .new_status = static_cast<kesh::AgentStatus>(to)}});
}

// The trace does not record this kind; the tests use it as the event that must leave no line.
inline kesh::AcpEvent plan_update() {
  return with(kesh::AcpEvent::PlanUpdate{{.entries = {{}, {}}}});
}

// A clock that reads 1000, then 1001, 1002... one tick per reading.
inline EpochMillis ticking_clock(std::int64_t start = 1000) {
  // Starts one below because the lambda increments before it returns. The counter is shared, so
  // copies of the clock go on counting together instead of each starting again.
  auto now = std::make_shared<std::int64_t>(start - 1);
  return [now] { return ++*now; };
}

}  // namespace keshd::runtime::turn_trace::test_events
