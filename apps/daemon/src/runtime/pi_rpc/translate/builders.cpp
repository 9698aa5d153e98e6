/*
 * Wraps plain strings and JSON into kesh::AcpEvent values for the code that reports errors, titles
 * and turn changes. aborted_turn_error goes through error_event, while compaction and title events
 * go through raw_json_event, so each event shape is filled in at one place. No state is kept
 * between calls.
 */
#include "runtime/pi_rpc/translate/builders.hpp"

#include <nlohmann/json.hpp>

#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::translate {

kesh::AcpEvent error_event(std::string_view code, std::string detail) {
  kesh::AcpEvent event;
  event.event =
      kesh::AcpEvent::Error{kesh::AcpError{.message = std::string(code), .details = std::move(detail)}};
  return event;
}

kesh::AcpEvent aborted_turn_error(std::string_view detail) {
  return error_event(kMessageAbortedError, std::string(detail));
}

kesh::AcpEvent raw_json_event(std::string_view method, std::string_view payload) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Raw{
      kesh::AcpRawJson{.method = std::string(method), .json_payload = {payload.begin(), payload.end()}}};
  return event;
}

// If the payload holds a string that is not UTF-8, compact_json gives an empty text and the event
// still goes out, with no payload bytes.
kesh::AcpEvent compaction_event(std::string_view method, const nlohmann::ordered_json& payload) {
  return raw_json_event(method, compact_json(payload));
}

kesh::AcpEvent session_title_event(std::string_view title) {
  return raw_json_event("session_title", title);
}

kesh::AcpEvent turn_idle_event() {
  kesh::AcpEvent event;
  event.event =
      kesh::AcpEvent::StatusChange{kesh::AcpStatusChange{.old_status = kesh::AgentStatus::AGENT_STATUS_ACTIVE,
                                                         .new_status = kesh::AgentStatus::AGENT_STATUS_IDLE}};
  return event;
}

}  // namespace keshd::runtime::pi_rpc::translate
