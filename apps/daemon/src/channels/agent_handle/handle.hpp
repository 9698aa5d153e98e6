#pragma once

// KeshdAgentHandle: the daemon's agent handle, through which every chat
// gateway reaches the agent runtimes. Here it holds the run loop's
// cold-attach queue (absent when the daemon gives none) and talks to it:
//
// - resume_through_run_loop asks the loop to resume the runtime bound to a
//   cloud session. The send waits for queue room without a limit; the reply
//   wait is bounded (20 s unless the handle is made with another limit). No
//   queue, a closed queue, a dropped reply or a reply that does not come in
//   time all give none, and the chat starts a fresh session; only the
//   silence is logged ("gateway: run loop did not answer a resume in time;
//   starting a fresh session", warning, `cloud_session_id`).
// - record_fresh_session tells the loop the ACP session of a gateway session
//   just created, waiting for queue room; no queue or a closed one is
//   ignored.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "channels/agent_handle/cold_attach.hpp"

namespace keshd::channels::agent_handle {

inline constexpr std::chrono::seconds kResumeReplyLimit{20};

class KeshdAgentHandle {
 public:
  explicit KeshdAgentHandle(std::optional<ColdAttachSender> cold_attach_tx,
                            std::chrono::steady_clock::duration resume_reply_limit = kResumeReplyLimit);

  boost::asio::awaitable<std::optional<std::string>> resume_through_run_loop(std::string cloud_session_id,
                                                                             std::string workspace_id) const;

  boost::asio::awaitable<void> record_fresh_session(std::string cloud_session_id, std::string workspace_id,
                                                    std::string acp_session_id) const;

 private:
  std::optional<ColdAttachSender> cold_attach_tx_;
  std::chrono::steady_clock::duration resume_reply_limit_;
};

}  // namespace keshd::channels::agent_handle
