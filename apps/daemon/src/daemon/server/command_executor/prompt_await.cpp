/*
 * Reads an untyped JSON request into a PromptAwaitPayload. The session key and message are
 * required and checked in that order, so a request lacking both reports the key; the optional
 * fields fall back quietly.
 */
#include "daemon/server/command_executor/prompt_await.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace keshd::daemon::server::command_executor {

using quorval::records::JsonValue;

namespace {

// A missing key and a value of another type both give nullopt, so callers cannot tell them apart;
// an empty string is returned as present.
std::optional<std::string> text_field(const JsonValue& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative JSON integer clamped to [low, high]; `fallback` otherwise.
std::uint64_t seconds_field(const JsonValue& payload, const char* key, std::uint64_t low, std::uint64_t high,
                            std::uint64_t fallback) {
  auto it = payload.find(key);
  if (it == payload.end()) return fallback;
  // Tested before the signed branch, so a value beyond the int64 range is clamped to `high` and
  // not read as negative. With the bounds 60 and 3600, 0 gives 60 and 9000 gives 3600, while -5 or
  // "90" gives the fallback.
  if (it->is_number_unsigned()) return std::clamp(it->get<std::uint64_t>(), low, high);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::clamp(static_cast<std::uint64_t>(it->get<std::int64_t>()), low, high);
  }
  return fallback;
}

}  // namespace

std::expected<PromptAwaitPayload, std::string> parse_prompt_await_payload(const JsonValue& payload) {
  if (!payload.is_object()) return std::unexpected(std::string("prompt-await: missing 'session_key'"));
  PromptAwaitPayload out;
  auto key = text_field(payload, "session_key");
  if (!key) return std::unexpected(std::string("prompt-await: missing 'session_key'"));
  if (!key->starts_with("cron/")) {
    return std::unexpected("prompt-await: session_key must start with 'cron/' (got " +
                           text::debug_quoted(*key) + ")");
  }
  out.session_key = std::move(*key);
  auto message = text_field(payload, "message");
  if (!message) return std::unexpected(std::string("prompt-await: missing 'message'"));
  // Only a zero-length message is refused; one made of blanks passes.
  if (message->empty()) return std::unexpected(std::string("prompt-await: 'message' must not be empty"));
  out.message = std::move(*message);

  out.job_name = text_field(payload, "job_name");
  out.working_directory = text_field(payload, "working_directory").value_or("");
  out.workspace_root = text_field(payload, "workspace_root");
  // The override counts only when provider and model are both strings; with just one of them it is
  // left unset without an error.
  if (auto model = payload.find("model_override"); model != payload.end() && model->is_object()) {
    auto provider = text_field(*model, "provider");
    auto name = text_field(*model, "model");
    if (provider && name) out.model_override.emplace(std::move(*provider), std::move(*name));
  }
  out.agent_type = text_field(payload, "agent_type");
  out.permission_mode = text_field(payload, "permission_mode");
  out.timeout_secs = seconds_field(payload, "timeout_secs", 60, 3600, 3600);
  // Must follow timeout_secs, which is the upper limit here. A turn of 60 s with no idle value
  // gets min(300, 60) = 60 s.
  out.idle_timeout_secs =
      std::min(seconds_field(payload, "idle_timeout_secs", 30, 1800, 300), out.timeout_secs);
  return out;
}

}  // namespace keshd::daemon::server::command_executor
