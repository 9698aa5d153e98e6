// Permission and question answers, and switching a session's permission
// policy: the manager finds the runtime an answer belongs to and puts the
// answering command on the backend's command channel. The pending requests
// themselves live in the backend; an answer for a request it no longer knows
// is reported there.

#include "runtime/manager.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::runtime {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::manager";

KeshError not_found(std::string_view runtime_id) {
  return KeshError::agent("agent " + std::string(runtime_id) + " not found");
}

KeshError channel_closed() {
  return KeshError::agent("ACP command channel closed");
}

}  // namespace

// With only r2 in the table, a request for r1 resolves to r2. With r2 and r3 there is no telling
// which one replaced r1, so the result is nullopt, as it is for an empty table.
std::optional<std::string> RuntimeManager::resolve_permission_runtime_key(std::string_view requested) const {
  if (runtimes_.contains(requested)) return std::string(requested);
  // The runtime that raised the request was replaced: the only live one
  // is the one the asker sees.
  if (runtimes_.size() == 1) return runtimes_.begin()->first;
  return std::nullopt;
}

// Success means the answer was queued; whether the backend still knows request_id does not show in
// the result. Unlike resolve_permission_for_topic, it logs nothing when the answer goes to another
// runtime than the one requested.
boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::answer_question_for_topic(
    std::string requested, std::string request_id, std::string answers, std::string answered_by,
    bool rejected) {
  const std::optional<std::string> key = resolve_permission_runtime_key(requested);
  if (!key) co_return std::unexpected(not_found(requested));
  const RuntimeHandle* handle = get_handle(*key);
  if (handle == nullptr) co_return std::unexpected(not_found(*key));
  if (!handle->commands) co_return std::unexpected(KeshError::agent("agent has no ACP command channel"));
  // Nothing from the handle is used past this copy, so the runtime may be removed while the send
  // is suspended.
  const backend::CommandSender sender = *handle->commands;
  backend::AcpCommand command =
      backend::AnswerQuestion{std::move(request_id), std::move(answers), std::move(answered_by), rejected};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(channel_closed());
  co_return std::expected<void, KeshError>{};
}

// Takes the same route as answer_question_for_topic, with the same meaning of success. The option
// and the allow flag are passed on together as given; no check is made here that they agree.
boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::resolve_permission_for_topic(
    std::string requested, std::string request_id, std::optional<std::string> option, bool allow) {
  const std::optional<std::string> key = resolve_permission_runtime_key(requested);
  if (!key) co_return std::unexpected(not_found(requested));
  if (*key != requested)
    log::warn(kLogTarget, "permission response retargeted to active runtime",
              {{"requested_runtime_id", requested}, {"resolved_runtime_id", *key}});
  // Looked up by the resolved key, not the requested one, so that the command goes to the runtime
  // that is there now.
  const RuntimeHandle* handle = get_handle(*key);
  if (handle == nullptr) co_return std::unexpected(not_found(*key));
  if (!handle->commands) co_return std::unexpected(KeshError::agent("no ACP command channel"));
  const backend::CommandSender sender = *handle->commands;
  backend::AcpCommand command = backend::ResolvePermission{std::move(request_id), std::move(option), allow};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(channel_closed());
  co_return std::expected<void, KeshError>{};
}

// Needs the exact runtime id: there is no falling back to the only live runtime as for answers. It
// also waits for the backend's reply, where the answering methods stop once the command is queued.
boost::asio::awaitable<std::expected<std::vector<std::string>, KeshError>>
RuntimeManager::set_session_permission_policy(std::string runtime_id, bool full_access,
                                              std::chrono::steady_clock::duration ack_wait) {
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (handle == nullptr) co_return std::unexpected(not_found(runtime_id));
  std::string acp_session_id = handle->acp_session_id;
  // The command addresses the agent by this id, so a blank one is refused before anything is sent.
  if (text::is_blank(acp_session_id))
    co_return std::unexpected(KeshError::agent("session has no acp_session_id yet"));
  if (!handle->commands) co_return std::unexpected(KeshError::agent("no ACP command channel"));
  const backend::CommandSender sender = *handle->commands;

  // The sending half travels inside the command and the receiving half stays here. If the command
  // is dropped unanswered, the wait below ends as Closed instead of running to its limit.
  auto [done, reply] = core::sync::oneshot<std::vector<std::string>>();
  backend::AcpCommand command =
      backend::SetPermissionPolicy{std::move(acp_session_id), full_access, std::move(done)};
  // A refused command comes back and is dropped here, with its reply slot.
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(channel_closed());

  // ack_wait starts once the channel has taken the command; time spent in the send above is not
  // limited by it.
  auto approved = co_await reply.receive_for(ack_wait);
  if (approved) co_return std::move(*approved);
  // Closed means that no reply can come any more. What remains is handled as a timeout.
  if (approved.error() == core::sync::OneshotError::Closed)
    co_return std::unexpected(KeshError::agent("session permission policy ack channel closed before reply"));
  // The command is not withdrawn on a timeout, so the policy may still take effect later. Callers
  // must not read this error as proof that the old policy stands.
  log::warn(kLogTarget, "timed out waiting for session permission policy ack",
            {{"quorval_session_id", runtime_id}});
  co_return std::unexpected(KeshError::agent("timed out waiting for session permission policy ack"));
}

}  // namespace keshd::runtime
