/*
 * Answers the start, stop and set-model requests by driving the shared runtime manager and the
 * callbacks given at construction. A start is turned into plain arguments and handed to the start
 * callback; stop and set-model first translate the address in the request into a spawn key, then
 * take the manager lock again to act on that key. Each locked section sits in its own block, so
 * the lock is released before a callback is awaited. State is published only after the work has
 * succeeded.
 */
#include "daemon/server/runtime_lifecycle/rpc_runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/control_socket/rpc_rejections.hpp"
#include "daemon/server/runtime_lifecycle/resolution.hpp"
#include "runtime/local_agent_type.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_lifecycle";
// The marker of a full host is searched for in the error message, not in the error code. If the
// message lost this word, a start would fail without the eviction and the retry.
constexpr std::string_view kHostCapacity = "host_capacity_timeout";

using control_socket::reject_set_model;
using control_socket::reject_stop;

// Copies the three ids that tie the answer to its request and requester. The typed result is left
// unset, so each caller has to fill it in before returning.
quorval::RpcResponse answered(const quorval::RpcRequest& request, bool success, std::string error) {
  quorval::RpcResponse response;
  response.request_id = request.request_id;
  response.requester_client_id = request.requester_client_id;
  response.requester_actor_id = request.requester_actor_id;
  response.success = success;
  response.error = std::move(error);
  return response;
}

// A number outside the known values counts as ClaudeCode.
kesh::AgentType requested_agent_type(kesh::AgentType value) {
  const auto number = static_cast<std::int32_t>(value);
  // The comparison is made on the number because a value read from a message need not be a named
  // enumerator. Both ends are kept: zero and Cursor pass unchanged, while -1 becomes ClaudeCode.
  if (number < 0 || number > static_cast<std::int32_t>(kesh::AgentType::AGENT_TYPE_CURSOR))
    return kesh::AgentType::AGENT_TYPE_CLAUDE_CODE;
  return value;
}

// A type without a short name is shown as its number, so the log line still tells the values
// apart.
std::string type_name(kesh::AgentType value) {
  std::optional<std::string_view> name = kesh::short_name(value);
  return name ? std::string(*name) : std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace

StartRuntimeArgs start_args_from_request(const quorval::RuntimeStartRequest& start,
                                         kesh::AgentType agent_type) {
  StartRuntimeArgs args;
  args.model = runtime_start_initial_model_override(start);
  // A fork needs both ids. When either is blank the start goes ahead as an ordinary one, without
  // an error. The fork ids are trimmed here, while the workspace and session ids below are passed
  // on as they came.
  if (start.fork_from && !text::is_blank(start.fork_from->parent_session_id) &&
      !text::is_blank(start.fork_from->root_message_id))
    args.fork = std::pair{std::string(text::trim(start.fork_from->parent_session_id)),
                          std::string(text::trim(start.fork_from->root_message_id))};
  args.workspace_id = start.workspace_id;
  args.worktree = start.worktree;
  args.session_id = start.session_id;
  args.initial_prompt = start.initial_prompt;
  args.permission_mode = start.permission_mode;
  args.default_permission_mode = start.default_permission_mode;
  args.agent_type = agent_type;
  args.reset_backend_binding = start.reset_backend_binding;
  args.remember_permission = start.remember_permission;
  return args;
}

RpcRuntimeHandlers::RpcRuntimeHandlers(runtime::SharedRuntimeManager& manager,
                                       config::session_store::SessionStore& store,
                                       std::filesystem::path store_path, std::string actor_id,
                                       RpcRuntimeNeighbours neighbours)
    : manager_(manager),
      store_(store),
      store_path_(std::move(store_path)),
      actor_id_(std::move(actor_id)),
      neighbours_(std::move(neighbours)) {}

boost::asio::awaitable<quorval::RpcResponse> RpcRuntimeHandlers::handle_start_runtime(
    quorval::RpcRequest request, quorval::RuntimeStartRequest start) {
  const kesh::AgentType requested = requested_agent_type(start.agent_type);
  const kesh::AgentType resolved = runtime::resolve_local_agent_type(requested);
  if (resolved != requested)
    log::info(kLogTarget, "runtimeStart agent_type overridden by daemon config",
              {{"requested", type_name(requested)}, {"resolved", type_name(resolved)}});

  const StartRuntimeArgs args = start_args_from_request(start, resolved);
  // The callback takes its arguments by value and `args` is const, so the retry below starts from
  // exactly the same arguments.
  StartRuntimeResult result = co_await neighbours_.apply_start_runtime(args);
  if (!result && result.error().message.find(kHostCapacity) != std::string::npos) {
    std::optional<std::string> evicted;
    {
      // The lock lasts only for this block, so the second start runs without this handler holding
      // the manager. If the lock cannot be had, nothing is evicted and the first error stands.
      std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await manager_.lock();
      if (locked)
        evicted = co_await (*locked)->evict_one_idle_attachment_for_capacity(
            std::string(text::trim(start.session_id)));
    }
    if (evicted) {
      log::info(kLogTarget,
                "runtimeStart: evicted idle attachment after host_capacity_timeout; retrying once",
                {{"session_id", start.session_id}, {"evicted_runtime_id", *evicted}});
      // The new result replaces the first one, whether it succeeded or not. There is no loop, so a
      // second capacity failure goes to the requester.
      result = co_await neighbours_.apply_start_runtime(args);
    }
  }

  quorval::RuntimeStartResult typed;
  if (!result) {
    // This refers into `result`, which must therefore stay untouched until the answer is built.
    // The phase goes to the log only; the requester gets the code and the message.
    const StartRuntimeError& error = result.error();
    log::warn(kLogTarget, "runtimeStart rejected",
              {{"session_id", start.session_id},
               {"workspace_id", start.workspace_id},
               {"requester_actor_id", request.requester_actor_id},
               {"error_code", error.code},
               {"failed_stage", error.phase},
               {"error", error.message}});
    quorval::RpcResponse response = answered(request, false, error.message);
    typed.accepted = false;
    typed.rejected_reason = error.message;
    typed.error_code = error.code;
    response.result = quorval::RpcResponse::RuntimeStartResult{std::move(typed)};
    co_return response;
  }
  quorval::RpcResponse response = answered(request, true, "");
  typed.accepted = true;
  // The ids are those of the outcome, not of the request, so the requester learns which runtime
  // really serves the session.
  typed.runtime_id = std::move(result->runtime_id);
  typed.session_id = std::move(result->session_id);
  response.result = quorval::RpcResponse::RuntimeStartResult{std::move(typed)};
  co_return response;
}

// An empty result covers both an unknown address and a lock that could not be had, and the callers
// answer both as an unknown address. The lock is released on return, so the runtime may change
// before the caller locks again.
boost::asio::awaitable<std::optional<std::string>> RpcRuntimeHandlers::spawn_key(const std::string& address,
                                                                                 std::string_view what) {
  std::optional<std::string> key;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await manager_.lock();
    if (locked) key = (*locked)->resolve_command_agent_id(address, actor_id_);
  }
  if (key && *key != address) log::info(kLogTarget, what, {{"addressed", address}, {"runtime_id", *key}});
  co_return key;
}

boost::asio::awaitable<quorval::RpcResponse> RpcRuntimeHandlers::handle_stop_runtime(
    quorval::RpcRequest request, quorval::RuntimeStopRequest stop) {
  if (stop.runtime_id.empty()) co_return reject_stop(request, "runtime_id required");
  std::optional<std::string> key =
      co_await spawn_key(stop.runtime_id, "resolved runtime stop address to spawn key");
  if (!key) co_return reject_stop(request, "unknown runtime address: " + stop.runtime_id);

  std::optional<runtime::RuntimeHandle> stopped;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await manager_.lock();
    // Acts on the resolved key, not on the address from the request. The returned handle is kept
    // because the purge below needs its agent type.
    if (locked) stopped = co_await (*locked)->stop_runtime(*key);
  }
  if (!stopped) co_return reject_stop(request, "stop failed for runtime_id: " + *key);

  // A blank workspace id drops the session's bindings as a whole; otherwise only the binding for
  // that workspace and the stopped runtime's agent type goes. The spawn key serves as the session
  // id in both cases.
  if (stop.purge_binding) {
    if (text::is_blank(stop.workspace_id))
      store_.remove_session(*key);
    else
      store_.remove(*key, text::trim(stop.workspace_id), static_cast<std::int32_t>(stopped->agent_type));
    // A failed save does not change the answer: the runtime is stopped.
    (void)store_.save(store_path_);
  }
  // Comes after the stop and the purge, so listeners hear of the detachment once the store has
  // been changed. A rejected stop returns earlier and publishes nothing.
  co_await neighbours_.publish_runtime_detached(*key);

  quorval::RpcResponse response = answered(request, true, "");
  quorval::RuntimeStopResult typed;
  typed.accepted = true;
  response.result = quorval::RpcResponse::RuntimeStopResult{std::move(typed)};
  co_return response;
}

boost::asio::awaitable<quorval::RpcResponse> RpcRuntimeHandlers::handle_set_model(
    quorval::RpcRequest request, quorval::SetModelRequest set_model) {
  if (set_model.runtime_id.empty()) co_return reject_set_model(request, "runtime_id required");
  if (set_model.model_id.empty()) co_return reject_set_model(request, "model_id required");
  std::optional<std::string> key =
      co_await spawn_key(set_model.runtime_id, "resolved set-model address to spawn key");
  if (!key) co_return reject_set_model(request, "unknown runtime address: " + set_model.runtime_id);

  // Starts out as a failure, so that a lock that could not be had falls through to the error
  // answer below.
  std::expected<void, KeshError> sent = std::unexpected(KeshError::agent("runtime manager lock abandoned"));
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await manager_.lock();
    if (locked) {
      sent = co_await (*locked)->send_set_model(*key, set_model.model_id);
      // The model is recorded only once the runtime has been sent it, and under the same lock, so
      // a failed send leaves the recorded model as it was.
      if (sent)
        (*locked)->set_current_model(co_await boost::asio::this_coro::executor, *key, set_model.model_id);
    }
  }
  if (!sent) {
    quorval::RpcResponse response = answered(request, false, sent.error().message());
    quorval::SetModelResult typed;
    typed.success = false;
    typed.error = sent.error().message();
    response.result = quorval::RpcResponse::SetModelResult{std::move(typed)};
    co_return response;
  }
  // Runs after the lock block has ended and only on success, so the published state can include
  // the new model.
  co_await neighbours_.publish_actor_state();
  quorval::RpcResponse response = answered(request, true, "");
  quorval::SetModelResult typed;
  typed.success = true;
  response.result = quorval::RpcResponse::SetModelResult{std::move(typed)};
  co_return response;
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
