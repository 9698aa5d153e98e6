#pragma once

// The agent trace lines of the agent host pool, as debug lines under the
// target "agent_trace": what reaches an agent host session (a prompt, a
// cancel) and every agent event that comes back. Only the event's kind and
// its identifiers are written: prompt and reply texts may carry a secret
// someone pasted, so no text of theirs reaches the log here.
// They only log: no state changes, no failures.

#include <cstddef>
#include <string_view>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::pi_rpc::events {

inline constexpr std::string_view kAgentTraceTarget = "agent_trace";

// "agent prompt begin": session_id, attachment_count, prompt_chars.
void log_prompt_begin(std::string_view session_id, std::string_view prompt, std::size_t attachment_count);
// "agent prompt end": session_id, elapsed_ms, error.
void log_prompt_end(std::string_view session_id, std::string_view error, std::size_t elapsed_ms);
// "agent cancel" (session_id) or "agent cancel failed" (session_id, error).
void log_cancel(std::string_view session_id, bool success, std::string_view error);
// One line per event, by its kind ("agent output", "agent error event", ...).
void log_acp_event(std::string_view session_id, const kesh::AcpEvent& event);

}  // namespace keshd::runtime::pi_rpc::events
