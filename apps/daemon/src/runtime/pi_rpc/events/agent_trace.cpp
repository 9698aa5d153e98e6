/*
 * Writes debug lines for an agent's prompts, cancels and events, all under one log target. Prompt,
 * thinking and output texts appear only as character counts, while ids, tool names and error
 * messages are written out. log_acp_event picks the line by the type of the event's arm, and the
 * small helpers turn counts, flags and statuses into the strings the fields are given as. Nothing
 * is kept between calls, so no order of calls is needed.
 */
#include "runtime/pi_rpc/events/agent_trace.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "core/log.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "né" is 6E
// C3 A9: 6E and C3 count, A9 masked with C0 gives 80 and does not, so the result is 2. The text is
// not checked for validity.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  return count;
}

std::string number(std::size_t value) {
  return std::to_string(value);
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

// The cast gives to_string a plain integer, so a status value without a named enumerator is still
// logged.
std::string status_number(kesh::AgentStatus status) {
  return std::to_string(static_cast<std::int32_t>(status));
}

}  // namespace

void log_prompt_begin(std::string_view session_id, std::string_view prompt, std::size_t attachment_count) {
  log::debug(kAgentTraceTarget, "agent prompt begin",
             {{"session_id", std::string(session_id)},
              {"attachment_count", number(attachment_count)},
              {"prompt_chars", number(char_count(prompt))}});
}

// One message serves both outcomes: the error field is written even when it is empty, whereas
// log_cancel uses two messages.
void log_prompt_end(std::string_view session_id, std::string_view error, std::size_t elapsed_ms) {
  log::debug(kAgentTraceTarget, "agent prompt end",
             {{"session_id", std::string(session_id)},
              {"elapsed_ms", number(elapsed_ms)},
              {"error", std::string(error)}});
}

void log_cancel(std::string_view session_id, bool success, std::string_view error) {
  // On success the error text is ignored, whatever it holds.
  if (success) {
    log::debug(kAgentTraceTarget, "agent cancel", {{"session_id", std::string(session_id)}});
    return;
  }
  log::debug(kAgentTraceTarget, "agent cancel failed",
             {{"session_id", std::string(session_id)}, {"error", std::string(error)}});
}

void log_acp_event(std::string_view session_id, const kesh::AcpEvent& event) {
  const std::string session(session_id);
  // The event may have no arm set; this check must come before the dereference in the visit below.
  if (!event.event) {
    log::debug(kAgentTraceTarget, "agent event other", {{"session_id", session}});
    return;
  }
  std::visit(
      [&](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        // Every arm needs a member called value, even one that ends in the last branch, or this
        // does not compile.
        const auto& value = arm.value;
        // The choice must be made at compile time: fields such as text or tool_id belong to some
        // arms only, and a plain if would have to compile every branch for every arm.
        if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Thinking>) {
          log::debug(kAgentTraceTarget, "agent thinking",
                     {{"session_id", session}, {"chars", number(char_count(value.text))}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Output>) {
          log::debug(kAgentTraceTarget, "agent output",
                     {{"session_id", session},
                      {"complete", flag(value.is_complete)},
                      {"chars", number(char_count(value.text))}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolUse>) {
          log::debug(kAgentTraceTarget, "agent tool use",
                     {{"session_id", session}, {"tool_id", value.tool_id}, {"tool_name", value.tool_name}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolResult>) {
          log::debug(kAgentTraceTarget, "agent tool result",
                     {{"session_id", session}, {"tool_id", value.tool_id}, {"success", flag(value.success)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Error>) {
          // The message is written in full, the details only as a length.
          log::debug(kAgentTraceTarget, "agent error event",
                     {{"session_id", session},
                      {"message", value.message},
                      {"details_chars", number(char_count(value.details))}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::PermissionRequest>) {
          log::debug(
              kAgentTraceTarget, "agent permission request",
              {{"session_id", session}, {"request_id", value.request_id}, {"tool_name", value.tool_name}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::StatusChange>) {
          log::debug(kAgentTraceTarget, "agent status change",
                     {{"session_id", session},
                      {"old_status", status_number(value.old_status)},
                      {"new_status", status_number(value.new_status)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::PlanUpdate>) {
          log::debug(kAgentTraceTarget, "agent plan update",
                     {{"session_id", session}, {"entries", number(value.entries.size())}});
        } else {
          // An arm with no branch above is still logged, with the same message as an event without
          // an arm, so the two look alike in the log.
          log::debug(kAgentTraceTarget, "agent event other", {{"session_id", session}});
        }
      },
      *event.event);
}

}  // namespace keshd::runtime::pi_rpc::events
