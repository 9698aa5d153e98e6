/*
 * Turns one JSON request into one backend call and its outcome into one line of JSON text. The
 * handler spawns a task that owns the backend handle, the request and the reply channel; the task
 * awaits the reply text and sends it. Input is checked before the backend is called, so a
 * malformed request costs no cloud call. Backend errors come back as values and become "ok" false
 * replies, while an exception reaches only the spawn's completion handler, which logs it.
 */
#include "daemon/server/app_git_credential/app_git_credential.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "backend/records/team.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::daemon::server::app_git_credential {

namespace asio = boost::asio;
using quorval::records::JsonValue;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::app_git_credential";

std::string failure(const std::string& error) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  reply["error"] = error;
  return reply.dump();
}

std::string success(JsonValue result) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply.dump();
}

// Keeps a key in the reply with null when its value is absent, so the set of keys does not vary
// between credentials.
template <class T>
JsonValue or_null(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> read_i64(const JsonValue& value) {
  // Unsigned values are tested first because the cast would turn one above the signed range
  // negative: 9223372036854775807 is accepted, 9223372036854775808 gives none. A string such as
  // "7" also gives none.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Takes its arguments by value because the task outlives the call that spawned it; references
// would dangle after the handler returns.
asio::awaitable<void> answer(std::shared_ptr<backend::Backend> backend, JsonValue request,
                             control_socket::TextReply reply) {
  auto text = co_await app_git_credential_reply(std::move(backend), std::move(request));
  reply.send(std::move(text));
}

}  // namespace

asio::awaitable<std::string> app_git_credential_reply(std::shared_ptr<backend::Backend> backend,
                                                      JsonValue request) {
  // The lookup runs only on an object. For other JSON, end() merely fills the variable, and the
  // check below tests is_object first, so the iterator is not dereferenced.
  const auto app_field = request.is_object() ? request.find("appId") : request.end();
  if (!request.is_object() || app_field == request.end() || !app_field->is_string() ||
      text::trim_ascii(app_field->get<std::string>()).empty()) {
    co_return failure("appId is required");
  }
  // The string is built in the same statement as the temporary being trimmed, so a view into that
  // temporary is still valid when copied. " app1 " becomes "app1".
  const std::string app_id(text::trim_ascii(app_field->get<std::string>()));

  const auto action = request.find("action");
  // Only the exact string "revoke" selects this branch; a missing action, a non-string or another
  // spelling goes on to request a credential.
  if (action != request.end() && action->is_string() && action->get<std::string>() == "revoke") {
    const auto key_field = request.find("deployKeyId");
    const auto deploy_key_id = key_field == request.end() ? std::nullopt : read_i64(*key_field);
    // One answer covers a missing key, a non-integer and a number out of range.
    if (!deploy_key_id) co_return failure("deployKeyId is required to revoke");
    auto revoked = co_await backend->revoke_app_git_credential(app_id, *deploy_key_id);
    if (!revoked) {
      log::debug(kLogTarget, "app git credential revoke failed",
                 {{"app_id", app_id}, {"error", revoked.error().message()}});
      co_return failure(revoked.error().message());
    }
    co_return success(JsonValue("revoked"));
  }

  auto credential = co_await backend->app_git_credential(app_id);
  if (!credential) {
    log::warn(kLogTarget, "app git credential refused",
              {{"app_id", app_id}, {"error", credential.error().message()}});
    co_return failure(credential.error().message());
  }
  // The remote address and the private key are written as they stand; the other five fields go
  // through or_null.
  JsonValue result = JsonValue::object();
  result["remoteUrl"] = credential->remote_url;
  result["authKind"] = or_null(credential->auth_kind);
  result["privateKeyPem"] = credential->private_key_pem;
  result["deployKeyId"] = or_null(credential->deploy_key_id);
  result["username"] = or_null(credential->username);
  result["token"] = or_null(credential->token);
  result["gitHttpUrl"] = or_null(credential->git_http_url);
  co_return success(std::move(result));
}

void handle_app_git_credential(asio::any_io_executor executor, std::shared_ptr<backend::Backend> backend,
                               JsonValue request, control_socket::TextReply reply) {
  asio::co_spawn(executor, answer(std::move(backend), std::move(request), std::move(reply)),
                 [](std::exception_ptr failure) {
                   // A failure here is a bug: the reply is then closed unanswered.
                   if (!failure) return;
                   try {
                     // An exception_ptr cannot be read directly, so it is rethrown here to reach
                     // the error's text.
                     std::rethrow_exception(failure);
                   } catch (const std::exception& error) {
                     log::error(kLogTarget, std::string("app git credential task failed: ") + error.what());
                   }
                 });
}

}  // namespace keshd::daemon::server::app_git_credential
