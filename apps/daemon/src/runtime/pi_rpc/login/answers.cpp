// Answering a login's question and cancelling a login: the checks under the
// registry's lock, then the write to the login's host without it.

#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/pi_rpc/login/registry.hpp"
#include "runtime/pi_rpc/login/registry_state.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

// The command carries either "cancelled" or "value", not both: a cancel ignores the given value,
// and an answer without one sends empty text.
Json prompt_response_command(const std::string& login_id, const std::string& prompt_id,
                             const std::optional<std::string>& value, bool cancelled) {
  Json command = Json::object();
  command["type"] = "auth_prompt_response";
  command["loginId"] = login_id;
  command["promptId"] = prompt_id;
  if (cancelled)
    command["cancelled"] = true;
  else
    command["value"] = value.value_or("");
  return command;
}

Json cancel_command(const std::string& login_id) {
  Json command = Json::object();
  command["type"] = "auth_login_cancel";
  command["loginId"] = login_id;
  return command;
}

}  // namespace

// Checks and closes the prompt under one lock, so of two answers to the same prompt only the first
// can get the client. The order of the checks picks the error: a finished login reports
// AlreadyFinished even when the prompt id is stale as well.
std::expected<std::shared_ptr<PiClient>, LoginError> LoginRegistry::close_prompt(
    const std::string& login_id, const std::string& prompt_id) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->logins.find(login_id);
  if (found == state_->logins.end()) return std::unexpected(LoginError::unknown_login(login_id));
  Login& login = found->second;
  if (login.status != LoginStatus::Running)
    return std::unexpected(LoginError::of(LoginErrorKind::AlreadyFinished));
  if (!login.prompt) return std::unexpected(LoginError::of(LoginErrorKind::NotWaitingForInput));
  // If the login waits on "p2" and an answer names "p1", the answer is refused and "p2" stays
  // open.
  if (login.prompt->prompt_id != prompt_id)
    return std::unexpected(LoginError::of(LoginErrorKind::PromptSuperseded));
  // The prompt is closed before anything is written to the host, and a failed write does not
  // reopen it.
  login.prompt.reset();
  login.touched_at = state_->clock();
  if (!login.client) return std::unexpected(LoginError::of(LoginErrorKind::NotStarted));
  return login.client;
}

// Looks at neither the status nor the prompt, so a cancel also reaches the host of a finished
// login that still has its client. The returned pointer keeps that client alive after the lock is
// released.
std::expected<std::shared_ptr<PiClient>, LoginError> LoginRegistry::bound_client(
    const std::string& login_id) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->logins.find(login_id);
  if (found == state_->logins.end()) return std::unexpected(LoginError::unknown_login(login_id));
  if (!found->second.client) return std::unexpected(LoginError::of(LoginErrorKind::NotStarted));
  return found->second.client;
}

// The registry's mutex is held only inside close_prompt, never across the suspension at the write.
boost::asio::awaitable<std::expected<void, LoginError>> LoginRegistry::respond(
    std::string login_id, std::string prompt_id, std::optional<std::string> value, bool cancelled) {
  std::expected<std::shared_ptr<PiClient>, LoginError> client = close_prompt(login_id, prompt_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The answer may be a credential: it goes to the host and nowhere else.
  const Json command = prompt_response_command(login_id, prompt_id, value, cancelled);
  // Success means that notify succeeded; no reply from the host is awaited, unlike in cancel.
  std::expected<void, KeshError> written = co_await (*client)->notify(command);
  if (!written) co_return std::unexpected(LoginError::host(written.error()));
  co_return std::expected<void, LoginError>{};
}

// Sends a request and returns the host's answer as it came. The registry's entry is not changed
// here.
boost::asio::awaitable<std::expected<Json, LoginError>> LoginRegistry::cancel(std::string login_id) {
  std::expected<std::shared_ptr<PiClient>, LoginError> client = bound_client(login_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::expected<Json, KeshError> answer = co_await (*client)->request(cancel_command(login_id));
  if (!answer) co_return std::unexpected(LoginError::host(answer.error()));
  co_return std::move(*answer);
}

}  // namespace keshd::runtime::pi_rpc::login
