#pragma once

// The runtime manager's trace lines of what it asks of an agent: a prompt
// ("runtime send_prompt") and a cancel ("runtime cancel"), at info level
// with the runtime id as agent_id and the agent session id. A prompt is
// user text and may carry a credential someone pasted: it is logged with
// its secrets masked, trimmed and cut to its first 240 characters
// followed by "…".

#include <cstddef>
#include <string>
#include <string_view>

namespace keshd::runtime::events {

inline constexpr std::size_t kTracedPromptChars = 240;

// The prompt as the trace line shows it.
std::string traced_prompt(std::string_view prompt);

void log_runtime_prompt(std::string_view runtime_id, std::string_view acp_session_id, std::string_view prompt,
                        std::size_t attachment_count);
void log_runtime_cancel(std::string_view runtime_id, std::string_view acp_session_id);

}  // namespace keshd::runtime::events
