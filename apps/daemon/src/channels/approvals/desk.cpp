#include "channels/approvals/desk.hpp"

#include <utility>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::channels::approvals {

ApprovalDesk::ApprovalDesk(DecisionSender decisions) : decisions_(std::move(decisions)) {}

boost::asio::awaitable<Settled> ApprovalDesk::decide(std::string agent_id, std::string request_id,
                                                     ChatAnswer answer, std::string approver) const {
  auto [reply, replied] = keshd::core::sync::oneshot<Settled>();
  ChatDecision decision{.agent_id = std::move(agent_id),
                        .request_id = std::move(request_id),
                        .answer = std::move(answer),
                        .approver = std::move(approver),
                        .reply = std::move(reply)};
  auto sent = co_await decisions_.send(std::move(decision));
  // The daemon's loop is gone; the returned decision drops its reply.
  if (!sent) co_return Settled::NotApplied;
  auto settled = co_await replied.receive();
  if (!settled) co_return Settled::NotApplied;
  co_return *settled;
}

}  // namespace keshd::channels::approvals

#pragma GCC diagnostic pop
