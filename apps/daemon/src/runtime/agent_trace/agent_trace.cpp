/*
 * Turns prompts, cancels and agent events into structured log lines under one fixed target. Each
 * function first asks the default logger whether the level would be recorded, and only then builds
 * its fields. Prompts and most free text from agents pass through preview(), which masks and
 * shortens them. log_acp_event() sorts an event into error, other or ordinary to choose the level,
 * then picks the fields by the event's type.
 */
#include "runtime/agent_trace/agent_trace.hpp"

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "core/log.hpp"
#include "core/text.hpp"
#include "telemetry/redact.hpp"

namespace keshd::runtime::agent_trace {
namespace {

// Whether an event of `level` would be recorded at all.
bool enabled(spdlog::level::level_enum level) {
  // The raw pointer avoids a reference count change on each call; it is null when no default
  // logger is set, and then nothing is logged.
  const spdlog::logger* logger = spdlog::default_logger_raw();
  return logger != nullptr && logger->should_log(level);
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

// Written as a number, so a status value without a known name can still be logged.
std::string status_number(kesh::AgentStatus status) {
  return std::to_string(static_cast<std::int32_t>(status));
}

}  // namespace

std::string preview(std::string_view text) {
  std::string without_cr;
  without_cr.reserve(text.size());
  for (char c : text)
    if (c != '\r') without_cr += c;
  // The steps run from the inside out: trim, repair the encoding, then mask. The character count
  // below therefore works on the masked text, and a mask counts towards the limit.
  const std::string masked = telemetry::mask_secrets(text::lossy_utf8(text::trim(without_cr)));
  const std::string_view shown = text::first_chars(masked, kPreviewChars);
  // Equal sizes mean nothing was cut: a text of 240 characters comes back as it is, while one of
  // 241 gives its first 240 and the ellipsis.
  if (shown.size() == masked.size()) return masked;
  // The shown part is a view into the masked string, so it is copied before that string goes away.
  return std::string(shown) + "…";
}

void log_runtime_prompt(std::string_view agent_id, std::string_view acp_session_id, std::string_view prompt,
                        std::size_t attachment_count) {
  // The field list, with its masking and copying, is built before log::info is entered, so the
  // level has to be checked here to save that work.
  if (!enabled(spdlog::level::info)) return;
  log::info(kTarget, "runtime send_prompt",
            {{"agent_id", std::string(agent_id)},
             {"acp_session_id", std::string(acp_session_id)},
             {"attachment_count", std::to_string(attachment_count)},
             {"prompt", preview(prompt)}});
}

void log_runtime_cancel(std::string_view agent_id, std::string_view acp_session_id) {
  if (!enabled(spdlog::level::info)) return;
  log::info(kTarget, "runtime cancel",
            {{"agent_id", std::string(agent_id)}, {"acp_session_id", std::string(acp_session_id)}});
}

void log_prompt_begin(std::string_view session_id, std::string_view prompt, std::size_t attachment_count) {
  if (!enabled(spdlog::level::info)) return;
  log::info(kTarget, "agent prompt begin",
            {{"session_id", std::string(session_id)},
             {"attachment_count", std::to_string(attachment_count)},
             {"prompt", preview(prompt)}});
}

void log_prompt_end(std::string_view session_id, std::string_view error, std::uint64_t elapsed_ms) {
  // Checked against the error level, so these lines still appear when the logger drops info and
  // warnings.
  if (!enabled(spdlog::level::err)) return;
  log::error(kTarget, "agent prompt end",
             {{"session_id", std::string(session_id)},
              {"elapsed_ms", std::to_string(elapsed_ms)},
              {"error", std::string(error)}});
}

void log_cancel(std::string_view session_id, bool success, std::string_view error) {
  // On success the error text is ignored, even if the caller passed one.
  if (success) {
    if (enabled(spdlog::level::info))
      log::info(kTarget, "agent cancel", {{"session_id", std::string(session_id)}});
    return;
  }
  if (!enabled(spdlog::level::warn)) return;
  log::warn(kTarget, "agent cancel failed",
            {{"session_id", std::string(session_id)}, {"error", std::string(error)}});
}

void log_acp_event(std::string_view session_id, const kesh::AcpEvent& event) {
  // The event may be empty, so its presence is tested before it is dereferenced.
  const bool is_error = event.event && std::holds_alternative<kesh::AcpEvent::Error>(*event.event);
  // An empty event counts as other, together with the two kinds that are logged without details.
  const bool is_other = !event.event ||
                        std::holds_alternative<kesh::AcpEvent::AvailableCommands>(*event.event) ||
                        std::holds_alternative<kesh::AcpEvent::Raw>(*event.event);
  // The level tested here must match the one used in the branch below; otherwise an event could be
  // dropped early or built for nothing.
  if (!enabled(is_error ? spdlog::level::err : is_other ? spdlog::level::debug : spdlog::level::info)) return;

  const std::string session(session_id);
  // Returning here also guards the visit below: past this point the event is known to hold a
  // value.
  if (is_other) {
    log::debug(kTarget, "agent event other", {{"session_id", session}});
    return;
  }
  // The branch is chosen at compile time for each alternative. A kind added to the event without a
  // branch here, and not counted as other above, would pass the level check and log nothing.
  std::visit(
      [&](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        // Compiled for every alternative, including those already handled above, so each one needs
        // a member called value.
        const auto& value = arm.value;
        if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Thinking>) {
          log::info(kTarget, "agent thinking", {{"session_id", session}, {"text", preview(value.text)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Output>) {
          log::info(kTarget, "agent output",
                    {{"session_id", session},
                     {"complete", flag(value.is_complete)},
                     {"text", preview(value.text)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolUse>) {
          log::info(kTarget, "agent tool use",
                    {{"session_id", session},
                     {"tool_id", value.tool_id},
                     {"tool_name", value.tool_name},
                     {"description", preview(value.description)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::ToolResult>) {
          log::info(kTarget, "agent tool result",
                    {{"session_id", session},
                     {"tool_id", value.tool_id},
                     {"success", flag(value.success)},
                     {"summary", preview(value.summary)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::Error>) {
          // The message is written whole and unmasked, while the details go through preview().
          log::error(
              kTarget, "agent error event",
              {{"session_id", session}, {"message", value.message}, {"details", preview(value.details)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::PermissionRequest>) {
          log::info(kTarget, "agent permission request",
                    {{"session_id", session},
                     {"request_id", value.request_id},
                     {"tool_name", value.tool_name},
                     {"description", preview(value.description)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::StatusChange>) {
          log::info(kTarget, "agent status change",
                    {{"session_id", session},
                     {"old_status", status_number(value.old_status)},
                     {"new_status", status_number(value.new_status)}});
        } else if constexpr (std::is_same_v<Arm, kesh::AcpEvent::PlanUpdate>) {
          // Only the number of entries is logged, not their text.
          log::info(kTarget, "agent plan update",
                    {{"session_id", session}, {"entries", std::to_string(value.entries.size())}});
        }
      },
      *event.event);
}

}  // namespace keshd::runtime::agent_trace
