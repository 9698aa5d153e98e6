// Prompt delivery: composing a prompt with the context queued on the
// runtime, sending it, and cancelling turns. A prompt only places a command
// on the backend's command channel; the turn's outcome comes back as events.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "runtime/agent_trace/agent_trace.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime {
namespace {

KeshError not_found(std::string_view runtime_id) {
  return KeshError::agent(fmt::format("agent {} not found", runtime_id));
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, KeshError>> RuntimeManager::send_prompt(
    std::string runtime_id, std::string text, std::vector<std::string> attachments) {
  return send_prompt_with_requester(std::move(runtime_id), std::move(text), std::move(attachments),
                                    std::nullopt, std::nullopt);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, KeshError>>
RuntimeManager::send_prompt_with_requester(std::string runtime_id, std::string text,
                                           std::vector<std::string> attachments,
                                           std::optional<std::string> requester_actor_id,
                                           std::optional<std::string> reply_to) {
  RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) co_return std::unexpected(not_found(runtime_id));

  // Kept to put back should the send fail.
  std::vector<PendingMessage> silent_before = handle->pending_silent;
  std::vector<InjectedContextItem> injected_before = handle->injected_context;

  // Instructions that live in the workspace's own file are not repeated.
  std::string injected_block;
  if (!handle->instructions_in_file) injected_block = handle->flush_injected_context().first;
  auto [silent_block, silent_ids] = handle->flush_pending_silent();
  std::string composed = injected_block + silent_block + text;

  auto sent = co_await send_prompt_raw(runtime_id, std::move(composed), std::move(attachments),
                                       std::move(requester_actor_id), std::move(reply_to));
  // The send may have waited: look the handle up again.
  handle = get_handle(runtime_id);
  if (!sent) {
    if (handle) {
      if (!injected_before.empty()) handle->injected_context = std::move(injected_before);
      if (!silent_before.empty()) {
        // Messages queued meanwhile come after the ones taken.
        std::vector<PendingMessage> arrived = std::exchange(handle->pending_silent, std::move(silent_before));
        handle->pending_silent.insert(handle->pending_silent.end(), std::make_move_iterator(arrived.begin()),
                                      std::make_move_iterator(arrived.end()));
      }
    }
    co_return std::unexpected(std::move(sent.error()));
  }
  if (handle) {
    handle->status = kesh::AgentStatus::AGENT_STATUS_ACTIVE;
    handle->last_prompt = std::move(text);
  }
  co_return std::move(silent_ids);
}

boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::send_prompt_raw(
    std::string runtime_id, std::string text, std::vector<std::string> attachments,
    std::optional<std::string> requester_actor_id, std::optional<std::string> reply_to) {
  RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) co_return std::unexpected(not_found(runtime_id));
  agent_trace::log_runtime_prompt(runtime_id, handle->acp_session_id, text, attachments.size());
  handle->bump_activity();
  if (!handle->commands) co_return std::unexpected(KeshError::agent("no ACP command channel"));

  // A copy of the sender: the handle may go while the send waits for room.
  backend::CommandSender commands = *handle->commands;
  backend::AcpCommand prompt =
      backend::Prompt{handle->acp_session_id, std::move(text), std::move(attachments),
                      std::move(requester_actor_id), std::move(reply_to)};
  auto sent = co_await commands.send(std::move(prompt));
  if (!sent) co_return std::unexpected(KeshError::agent("ACP command channel closed"));
  co_return std::expected<void, KeshError>{};
}

boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::cancel_by_acp_session(
    std::string acp_session_id) {
  std::optional<std::string> runtime_id = agent_id_by_acp_session(acp_session_id);
  if (!runtime_id)
    co_return std::unexpected(
        KeshError::agent(fmt::format("no runtime for acp_session_id {}", acp_session_id)));
  RuntimeHandle* handle = get_handle(*runtime_id);
  if (!handle)
    co_return std::unexpected(KeshError::agent(fmt::format("handle missing for agent_id {}", *runtime_id)));
  auto cancelled = co_await handle->cancel();
  co_return cancelled;
}

boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::cancel_agent(std::string runtime_id) {
  RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) co_return std::unexpected(not_found(runtime_id));
  agent_trace::log_runtime_cancel(runtime_id, handle->acp_session_id);
  auto cancelled = co_await handle->cancel();
  co_return cancelled;
}

std::expected<void, KeshError> RuntimeManager::inject_context_for_runtime(std::string_view runtime_id,
                                                                          std::string_view key,
                                                                          std::string_view text) {
  RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) return std::unexpected(not_found(runtime_id));
  handle->push_injected_context(key, text);
  return {};
}

}  // namespace keshd::runtime

#pragma GCC diagnostic pop
