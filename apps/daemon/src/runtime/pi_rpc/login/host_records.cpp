// The login records of a host's output, and the end of that output.

#include <nlohmann/json.hpp>
#include <optional>

#include "runtime/pi_rpc/login/registry.hpp"
#include "runtime/pi_rpc/login/registry_state.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

enum class RecordKind { Event, Prompt, PromptCancel, End };

std::optional<RecordKind> kind_of(std::string_view type) {
  if (type == "auth_event") return RecordKind::Event;
  if (type == "auth_prompt") return RecordKind::Prompt;
  if (type == "auth_prompt_cancel") return RecordKind::PromptCancel;
  if (type == "auth_login_end") return RecordKind::End;
  return std::nullopt;
}

// The record's member `key` when it is a string.
const std::string* string_member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The record's member `key`, JSON null when absent.
JsonValue member_or_null(const Json& record, std::string_view key) {
  const auto found = record.find(key);
  return found == record.end() ? JsonValue() : *found;
}

std::optional<std::string> optional_string(const Json& record, std::string_view key) {
  const std::string* text = string_member(record, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Applies one record to its login. A record that lacks the prompt id it
// needs changes nothing, not even the login's last activity.
void apply(RecordKind kind, const Json& record, Login& login, MonotonicTime now) {
  switch (kind) {
    case RecordKind::Event:
      login.events.push_back(member_or_null(record, "event"));
      break;
    case RecordKind::Prompt: {
      const std::string* prompt_id = string_member(record, "promptId");
      if (!prompt_id) return;
      login.prompt = PendingPrompt{.prompt_id = *prompt_id, .prompt = member_or_null(record, "prompt")};
      break;
    }
    case RecordKind::PromptCancel: {
      const std::string* prompt_id = string_member(record, "promptId");
      if (!prompt_id) return;
      if (login.prompt && login.prompt->prompt_id == *prompt_id) login.prompt.reset();
      break;
    }
    case RecordKind::End: {
      const auto success = record.find("success");
      const bool succeeded = success != record.end() && success->is_boolean() && success->get<bool>();
      login.status = succeeded ? LoginStatus::Succeeded : LoginStatus::Failed;
      login.error = optional_string(record, "error");
      login.refresh_error = optional_string(record, "refreshError");
      login.prompt.reset();
      login.finished_at = now;
      break;
    }
  }
  login.touched_at = now;
}

}  // namespace

bool LoginRegistry::handle_host_event(std::string_view type, const Json& record,
                                      const std::shared_ptr<PiClient>& sender) {
  const std::optional<RecordKind> kind = kind_of(type);
  if (!kind) return false;
  const std::string* login_id = string_member(record, "loginId");
  if (!login_id) return true;

  const std::lock_guard lock(state_->mutex);
  const auto found = state_->logins.find(*login_id);
  if (found == state_->logins.end()) return true;
  Login& login = found->second;
  // Another host cannot speak for this login (nor any host before the login
  // is bound to one).
  if (!sender || login.client != sender) return true;
  apply(*kind, record, login, state_->clock());
  return true;
}

void LoginRegistry::fail_on_host_exit(const std::shared_ptr<PiClient>& client, std::string_view message) {
  if (!client) return;
  const std::lock_guard lock(state_->mutex);
  const MonotonicTime now = state_->clock();
  for (auto& [id, login] : state_->logins) {
    if (login.status != LoginStatus::Running || login.client != client) continue;
    login.status = LoginStatus::Failed;
    login.error = std::string(message);
    login.prompt.reset();
    login.finished_at = now;
  }
}

}  // namespace keshd::runtime::pi_rpc::login
