/*
 * Turns cron executor calls into JSON requests and reads the answers back as typed results or
 * error texts. prepare_session, prompt_await and channel_send build a request and share
 * exchange(), which queues it with a one-shot reply and passes on only an answer whose ok is true.
 * resolve_reply_token calls its function directly, so the ready flag does not affect it. An
 * agent's own failure is a successful answer here, told in the outcome's agent_error rather than
 * as an error.
 */
#include "daemon/server/cron/sock_executor.hpp"

#include <nlohmann/json.hpp>

#include "quorval/records/json_value.hpp"

#include "core/text.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::cron {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An absent value becomes an explicit null and the key stays: no timeout gives
// "timeout_secs":null.
template <typename T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The text at result.<key>, when there is one.
std::optional<std::string> result_str(const json& answer, std::string_view key) {
  // The type is tested at each level because get<std::string> throws on anything but a string;
  // {"result":{"session_id":7}} gives none.
  if (!answer.is_object()) return std::nullopt;
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return std::nullopt;
  const auto value = result->find(key);
  if (value == result->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// The flag is shared and read anew for each command, so setting it takes effect on an executor
// that already exists.
SockCronExecutor::SockCronExecutor(control_socket::CommandSender commands,
                                   std::shared_ptr<std::atomic<bool>> ready,
                                   std::function<std::string(std::string_view)> resolve_reply_token)
    : commands_(std::move(commands)),
      ready_(std::move(ready)),
      resolve_reply_token_(std::move(resolve_reply_token)) {}

boost::asio::awaitable<std::expected<std::string, std::string>> SockCronExecutor::exchange(
    ordered_json request) {
  // Without this test the caller would wait on a reply that nothing is serving yet.
  if (!ready_->load()) co_return std::unexpected(std::string(kNotConnectedYet));
  // A copy, because request is moved away below. A request without a string cmd would throw here,
  // so callers set it first.
  const std::string cmd = request["cmd"].get<std::string>();
  auto [reply, answer] = core::sync::oneshot<std::string>();
  // The same variants the control socket builds for these commands.
  control_socket::SockCommand command;
  // Whatever is not one of the two named commands goes out as ChannelSend, so a new command needs
  // its own branch.
  if (cmd == "cron-prepare-session")
    command = control_socket::command::CronPrepareSession{std::move(request), std::move(reply)};
  else if (cmd == "prompt-await")
    command = control_socket::command::PromptAwait{std::move(request), std::move(reply)};
  else
    command = control_socket::command::ChannelSend{std::move(request), std::move(reply)};
  // Two failures are told apart: the queue did not take the command, or it did and the reply was
  // dropped unanswered. No time limit is set on either wait.
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(std::string("keshd main loop is gone"));
  auto text = co_await answer.receive();
  if (!text) co_return std::unexpected(std::string("keshd dropped the reply"));

  // The local variable does not hide the namespace: a name before :: is looked up among namespaces
  // and types only.
  const std::string trimmed(text::trim(*text));
  // The checked parser reports malformed text as a value; json::parse would throw on it and so
  // runs second.
  auto checked = quorval::records::parse_json(trimmed);
  if (!checked)
    co_return std::unexpected("bad reply: " + checked.error().to_string() + " (" + text::debug_quoted(*text) +
                              ")");
  const json parsed = json::parse(trimmed);
  // Only the boolean true passes; 1 or "true" falls through to the errors. Callers get text, which
  // they can parse again without a check.
  if (parsed.is_object() && parsed.contains("ok") && parsed["ok"] == true) co_return trimmed;
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    co_return std::unexpected(parsed["error"].get<std::string>());
  co_return std::unexpected(std::string("unknown keshd error"));
}

// An empty job_name counts as absent, and the key is then left out, where prompt_await sends null.
boost::asio::awaitable<std::expected<std::string, std::string>> SockCronExecutor::prepare_session(
    std::string session_key, std::optional<std::string> job_name) {
  ordered_json command;
  command["cmd"] = "cron-prepare-session";
  command["session_key"] = session_key;
  if (job_name && !job_name->empty()) command["job_name"] = *job_name;
  auto answer = co_await exchange(std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto session = result_str(json::parse(*answer), "session_id");
  if (!session) co_return std::unexpected(std::string("prepare: missing session_id"));
  co_return std::move(*session);
}

boost::asio::awaitable<std::expected<keshd::cron::PromptAwaitOutcome, std::string>>
SockCronExecutor::prompt_await(keshd::cron::PromptAwaitRequest request) {
  // ordered_json keeps the keys in the order they are set here; exchange() finds cmd by name, so
  // its last place does not matter to it.
  ordered_json command;
  command["job_name"] = optional_value(request.job_name);
  command["session_key"] = request.session_key;
  command["message"] = request.message;
  command["working_directory"] = optional_value(request.working_directory);
  command["workspace_root"] = optional_value(request.workspace_root);
  if (request.model_override) {
    ordered_json model;
    model["provider"] = request.model_override->provider;
    model["model"] = request.model_override->model;
    command["model_override"] = std::move(model);
  } else {
    command["model_override"] = nullptr;
  }
  command["agent_type"] = optional_value(request.agent_type);
  command["permission_mode"] = optional_value(request.permission_mode);
  command["timeout_secs"] = optional_value(request.timeout_secs);
  command["idle_timeout_secs"] = optional_value(request.idle_timeout_secs);
  command["cmd"] = "prompt-await";
  auto answer = co_await exchange(std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json parsed = json::parse(*answer);
  auto session = result_str(parsed, "session_id");
  // Tested before agent_error, so an answer without a session id fails even when it reports an
  // agent error.
  if (!session) co_return std::unexpected(std::string("prompt-await: missing session_id"));
  keshd::cron::PromptAwaitOutcome outcome{.session_id = std::move(*session)};
  // An agent error ends the reading: text and timed_out stay as the outcome was created, and the
  // call still succeeds.
  if (auto agent_error = result_str(parsed, "agent_error")) {
    outcome.agent_error = std::move(*agent_error);
    co_return outcome;
  }
  // A missing text becomes an empty one. Reading result with [] on a const object needs the key to
  // exist, which the session id found above proves. For example, {"text":"hi","session_id":"s1"}
  // gives "hi" and timed_out false.
  outcome.text = result_str(parsed, "text").value_or("");
  const auto& result = parsed["result"];
  outcome.timed_out =
      result.contains("timed_out") && result["timed_out"].is_boolean() && result["timed_out"].get<bool>();
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, std::string>> SockCronExecutor::channel_send(std::string channel,
                                                                                        std::string target,
                                                                                        std::string message) {
  ordered_json command;
  command["cmd"] = "channel-send";
  command["channel"] = channel;
  command["target"] = target;
  command["message"] = message;
  // Only success or failure matters here; the content of a good answer is ignored.
  auto answer = co_await exchange(std::move(command));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>();
}

// Here the fields sit beside ok, not under result, so result_str does not apply:
// {"ok":true,"channel":"c","to":"u"} gives the pair c, u.
std::expected<std::pair<std::string, std::string>, std::string> SockCronExecutor::resolve_reply_token(
    std::string token) {
  const std::string text = resolve_reply_token_(token);
  auto checked = quorval::records::parse_json(text);
  if (!checked) return std::unexpected(checked.error().to_string());
  const json answer = json::parse(text);
  if (answer.is_object() && answer.contains("ok") && answer["ok"] == true) {
    // An empty string counts as missing, so a returned pair has two non-empty parts.
    const auto member = [&](const char* key) -> std::optional<std::string> {
      const auto found = answer.find(key);
      if (found == answer.end() || !found->is_string() || found->get<std::string>().empty())
        return std::nullopt;
      return found->get<std::string>();
    };
    auto channel = member("channel");
    if (!channel) return std::unexpected(std::string("resolve-reply-token missing channel"));
    auto to = member("to");
    if (!to) return std::unexpected(std::string("resolve-reply-token missing to"));
    return std::pair{std::move(*channel), std::move(*to)};
  }
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return std::unexpected(answer["error"].get<std::string>());
  return std::unexpected(std::string("unknown reply_token error"));
}

}  // namespace keshd::daemon::server::cron

#pragma GCC diagnostic pop
