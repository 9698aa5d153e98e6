#pragma once

// ApprovalDesk: stands between the agent side and the chat side of chat
// turns; it is made with the sending half of the daemon server's decision
// queue and hands the chat's answers over it. One desk serves the whole
// daemon and is shared by those who use it.
//
// decide builds one ChatDecision with a fresh one-shot reply, sends it on
// the decision queue (waiting for room without a time limit) and waits for
// the Settled reply, also without a time limit. A closed queue, or a reply
// dropped without a value, gives NotApplied: the answer did not take effect.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "channels/approvals/chat_decision.hpp"

namespace keshd::channels::approvals {

class ApprovalDesk {
 public:
  explicit ApprovalDesk(DecisionSender decisions);

  // Several tasks may decide at once: each call has its own reply, and a
  // send only reads the shared sender.
  boost::asio::awaitable<Settled> decide(std::string agent_id, std::string request_id, ChatAnswer answer,
                                         std::string approver) const;

 private:
  DecisionSender decisions_;
};

}  // namespace keshd::channels::approvals
