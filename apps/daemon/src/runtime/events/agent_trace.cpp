/*
 * Writes the trace lines for prompts and cancels. Prompt text passes through traced_prompt, which
 * trims it, makes it valid UTF-8, masks secrets and only then shortens it; first_chars relies on
 * that valid UTF-8 to cut between characters.
 */
#include "runtime/events/agent_trace.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "telemetry/redact.hpp"

namespace keshd::runtime::events {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::agent_trace";

bool is_continuation_byte(char c) {
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so any other byte starts a character.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `count` characters of valid UTF-8 text, or all of it.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation_byte(text[at])) continue;
    // The cut falls at the start of the character after the last one kept. With count 2, "aéb" is
    // cut at byte 3, after both bytes of "é".
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  return text;
}

}  // namespace

std::string traced_prompt(std::string_view prompt) {
  // Masked before the cut, so a cut never leaves half a secret unrecognised.
  const std::string masked = telemetry::mask_secrets(text::lossy_utf8(text::trim(prompt)));
  const std::string_view shown = first_chars(masked, kTracedPromptChars);
  // Equal sizes mean nothing was cut, so a prompt of exactly 240 characters gets no ellipsis.
  if (shown.size() == masked.size()) return masked;
  return std::string(shown) + "…";
}

void log_runtime_prompt(std::string_view runtime_id, std::string_view acp_session_id, std::string_view prompt,
                        std::size_t attachment_count) {
  log::info(kLogTarget, "runtime send_prompt",
            {{"agent_id", std::string(runtime_id)},
             {"acp_session_id", std::string(acp_session_id)},
             {"attachment_count", std::to_string(attachment_count)},
             {"prompt", traced_prompt(prompt)}});
}

void log_runtime_cancel(std::string_view runtime_id, std::string_view acp_session_id) {
  log::info(kLogTarget, "runtime cancel",
            {{"agent_id", std::string(runtime_id)}, {"acp_session_id", std::string(acp_session_id)}});
}

}  // namespace keshd::runtime::events
