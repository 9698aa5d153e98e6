#pragma once

// The main loop's queue of chat answers. The decision and its Settled reply
// are the chat side's records; the queue and its capacity are the server's.

#include <cstddef>

#include "channels/approvals/chat_decision.hpp"

namespace keshd::daemon::server::permission_sweep {

using keshd::channels::approvals::ChatDecision;
using keshd::channels::approvals::PermissionAnswer;
using keshd::channels::approvals::QuestionAnswer;
using keshd::channels::approvals::Settled;

// How many decisions the main loop's queue holds.
inline constexpr std::size_t kChatDecisionQueueCapacity = 16;

}  // namespace keshd::daemon::server::permission_sweep
