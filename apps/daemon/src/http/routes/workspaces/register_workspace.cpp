/*
 * Turns an HTTP request to register a workspace folder into a message for the daemon's main loop,
 * and the loop's JSON reply back into an HTTP response. register_workspace authenticates, reads
 * the body, checks the scope and trims the path before it queues anything. The queued request
 * carries the sending half of a oneshot channel, and the coroutine suspends on the other half.
 * answer_reply then maps the reply text to a status, reading its fields through member and
 * string_member.
 */
#include "http/routes/workspaces/register_workspace.hpp"

#include <string>
#include <utility>

#include "core/sync/oneshot.hpp"
#include "core/text.hpp"
#include "http/auth/auth.hpp"
#include "http/errors/json_body.hpp"
#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::workspaces {
namespace {

using errors::ErrorCode;
using errors::HttpError;

struct RegisterWorkspaceBody {
  std::string path;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("RegisterWorkspaceBody", rec::field("path", &RegisterWorkspaceBody::path));
  }
};

struct RegisterWorkspaceResponseBody {
  std::string workspace_id;
  std::string path;
  std::string display_name;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RegisterWorkspaceResponseBody;
    return rec::record("RegisterWorkspaceResponseBody", rec::field("workspace_id", &R::workspace_id),
                       rec::field("path", &R::path), rec::field("display_name", &R::display_name));
  }
};

Response fail(ErrorCode code, std::string detail) {
  return errors::into_response(HttpError::make(code, std::move(detail)));
}

using Json = quorval::records::JsonValue;

// Returns nullptr both for a missing key and for a value that is no object, so callers need not
// check the type first. The pointer points into `object` and is valid only while that lives
// unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a boolean true under "ok" counts as success: {"ok":1} falls through to the 500 at the end.
// {"ok":true,"result":{"path":"/a"}} answers 200 with path "/a" and the other two strings empty.
Response answer_reply(const std::string& reply) {
  auto parsed = quorval::records::parse_json(reply);
  if (!parsed) return fail(ErrorCode::internal, "malformed actor reply: " + parsed.error().to_string());
  const Json& value = *parsed;
  if (!value.is_object()) return fail(ErrorCode::internal, "workspace registration failed");
  const Json* ok = member(value, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    const Json* result = member(value, "result");
    if (!result) return fail(ErrorCode::internal, "actor reply missing result");
    const RegisterWorkspaceResponseBody body{
        .workspace_id = string_member(*result, "workspace_id"),
        .path = string_member(*result, "path"),
        .display_name = string_member(*result, "display_name"),
    };
    return Response::json(200, quorval::records::to_json(body));
  }
  // The type of "error" is tested here because string_member would turn a missing or non-string
  // error into an empty detail, losing the fallback text.
  return fail(ErrorCode::internal, member(value, "error") && member(value, "error")->is_string()
                                       ? string_member(value, "error")
                                       : std::string("workspace registration failed"));
}

}  // namespace

boost::asio::awaitable<Response> register_workspace(Request request, state::HttpState state) {
  auto caller = auth::authenticate(request, state);
  if (!caller) co_return errors::into_response(caller.error());
  auto body = errors::read_json_body<RegisterWorkspaceBody>(request);
  // The body is read before the scope is checked, so a caller that fails both gets the body's
  // refusal.
  if (!body) co_return std::move(body.error());
  if (auto allowed = auth::require_scope(*caller, auth::kWorkspaceWrite); !allowed)
    co_return errors::into_response(allowed.error());

  // The trimmed copy is both tested and queued, so a path of nothing but whitespace is refused as
  // empty.
  std::string path(text::trim(body->path));
  if (path.empty()) co_return fail(ErrorCode::validation_failed, "path must not be empty");
  if (!state.register_workspace)
    co_return fail(ErrorCode::runtime_unavailable, "workspace registration not available");

  auto [reply_tx, reply_rx] = core::sync::oneshot<std::string>();
  state::RegisterWorkspaceRequest queued{.path = std::move(path), .reply = std::move(reply_tx)};
  if (auto sent = co_await state.register_workspace->send(std::move(queued)); !sent)
    co_return fail(ErrorCode::runtime_unavailable, "daemon actor unavailable");
  auto reply = co_await reply_rx.receive();
  // No value here means that the sending half went away without an answer, which is told apart
  // from a reply that reports a failure.
  if (!reply) co_return fail(ErrorCode::internal, "daemon actor dropped the request");
  co_return answer_reply(*reply);
}

}  // namespace keshd::http::workspaces

#pragma GCC diagnostic pop
