#pragma once

// The agent trace: what was asked of each agent and what it did, as log
// events under the fixed target "agent_trace" (not the module's path).
// They only log: no state changes, no failures, and nothing is computed
// when the logger would drop the event's level.
//
//   log_runtime_prompt   info  "runtime send_prompt"   agent_id acp_session_id attachment_count prompt*
//   log_runtime_cancel   info  "runtime cancel"        agent_id acp_session_id
//   log_prompt_begin     info  "agent prompt begin"    session_id attachment_count prompt*
//   log_prompt_end       error "agent prompt end"      session_id elapsed_ms error
//   log_cancel           info  "agent cancel"          session_id
//                        warn  "agent cancel failed"   session_id error
//   log_acp_event, after session_id, by the event's kind:
//     thinking           info  "agent thinking"            text*
//     output             info  "agent output"              complete text*
//     tool use           info  "agent tool use"            tool_id tool_name description*
//     tool result        info  "agent tool result"         tool_id success summary*
//     error              error "agent error event"         message details*
//     permission request info  "agent permission request"  request_id tool_name description*
//     status change      info  "agent status change"       old_status new_status (numbers)
//     plan update        info  "agent plan update"         entries (how many)
//     anything else      debug "agent event other"
// Fields marked * hold preview() of the text; the others are written whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::agent_trace {

inline constexpr std::string_view kTarget = "agent_trace";
inline constexpr std::size_t kPreviewChars = 240;

// A short, safe view of a prompt or an agent's text: carriage returns
// removed, Unicode white space trimmed, secrets masked, then cut after its
// first 240 characters (Unicode scalar values) with "…" appended. Masking
// comes before the cut so that half a secret is never left unrecognised.
std::string preview(std::string_view text);

void log_runtime_prompt(std::string_view agent_id, std::string_view acp_session_id, std::string_view prompt,
                        std::size_t attachment_count);
void log_runtime_cancel(std::string_view agent_id, std::string_view acp_session_id);

void log_prompt_begin(std::string_view session_id, std::string_view prompt, std::size_t attachment_count);
void log_prompt_end(std::string_view session_id, std::string_view error, std::uint64_t elapsed_ms);
void log_cancel(std::string_view session_id, bool success, std::string_view error);

void log_acp_event(std::string_view session_id, const kesh::AcpEvent& event);

}  // namespace keshd::runtime::agent_trace
