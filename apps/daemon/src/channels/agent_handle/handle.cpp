/*
 * Carries requests from the chat gateways to the daemon's run loop over one queue. A resume
 * travels with a oneshot sender and the coroutine then waits on the receiving half; a record is
 * sent with nothing to wait for. Both coroutines take their strings by value, so the texts survive
 * suspension, but they use the handle's members while running, so the handle must outlive them.
 */
#include "channels/agent_handle/handle.hpp"

#include <utility>

#include "core/log.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::channels::agent_handle {
namespace {

constexpr std::string_view kLogTarget = "keshd::channels::agent_handle";

}  // namespace

KeshdAgentHandle::KeshdAgentHandle(std::optional<ColdAttachSender> cold_attach_tx,
                                   std::chrono::steady_clock::duration resume_reply_limit)
    : cold_attach_tx_(std::move(cold_attach_tx)), resume_reply_limit_(resume_reply_limit) {}

boost::asio::awaitable<std::optional<std::string>> KeshdAgentHandle::resume_through_run_loop(
    std::string cloud_session_id, std::string workspace_id) const {
  if (!cold_attach_tx_) co_return std::nullopt;
  auto [reply, replied] = keshd::core::sync::oneshot<std::optional<std::string>>();
  // cloud_session_id is copied, not moved, because the time-out warning below still needs it.
  ColdAttach request = cold_attach::Resume{.cloud_session_id = cloud_session_id,
                                           .workspace_id = std::move(workspace_id),
                                           .reply = std::move(reply)};
  auto sent = co_await cold_attach_tx_->send(std::move(request));
  if (!sent) co_return std::nullopt;
  // The limit starts only once the queue has taken the request; time spent waiting for room does
  // not count.
  auto answered = co_await replied.receive_for(resume_reply_limit_);
  // An answer may itself hold none, when the loop resumed nothing; it is passed on without a
  // warning.
  if (answered) co_return std::move(*answered);
  if (answered.error() == keshd::core::sync::OneshotError::TimedOut)
    log::warn(kLogTarget, "gateway: run loop did not answer a resume in time; starting a fresh session",
              {{"cloud_session_id", cloud_session_id}});
  co_return std::nullopt;
}

boost::asio::awaitable<void> KeshdAgentHandle::record_fresh_session(std::string cloud_session_id,
                                                                    std::string workspace_id,
                                                                    std::string acp_session_id) const {
  if (!cold_attach_tx_) co_return;
  ColdAttach record = cold_attach::Record{.cloud_session_id = std::move(cloud_session_id),
                                          .workspace_id = std::move(workspace_id),
                                          .acp_session_id = std::move(acp_session_id)};
  // A loop that has gone stores nothing; the chat goes on with its session.
  co_await cold_attach_tx_->send(std::move(record));
}

}  // namespace keshd::channels::agent_handle

#pragma GCC diagnostic pop
