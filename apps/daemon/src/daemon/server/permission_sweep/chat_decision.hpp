#pragma once

// ChatDecision: one answer typed in a chat ("/allow", "/always", "/deny", or
// an answer to a question) on its way to the main loop, with the one-shot
// reply that tells the chat side whether it took effect:
//   Delivered       the answer reached the agent's runtime;
//   AlreadySettled  the item was settled before (in its session, by another
//                   chat answer or by a time-out);
//   NotDelivered    the runtime could not be reached.

#include <optional>
#include <string>
#include <variant>

#include "core/sync/oneshot.hpp"

namespace keshd::daemon::server::permission_sweep {

enum class Settled { Delivered, AlreadySettled, NotDelivered };

// An answer to a permission request; `choice` goes to the runtime unchanged.
struct PermissionAnswer {
  bool granted = false;
  std::optional<std::string> choice;
};

// An answer to a question: the answers text, or a refusal to answer.
struct QuestionAnswer {
  std::string answers;
  bool reject = false;
};

struct ChatDecision {
  std::string request_id;
  std::string agent_id;
  std::string approver;  // who answered in the chat
  std::variant<PermissionAnswer, QuestionAnswer> answer;
  core::sync::OneshotSender<Settled> reply;
};

// How many decisions the main loop's queue holds.
inline constexpr std::size_t kChatDecisionQueueCapacity = 16;

}  // namespace keshd::daemon::server::permission_sweep
