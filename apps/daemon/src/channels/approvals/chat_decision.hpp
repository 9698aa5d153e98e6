#pragma once

// ChatDecision: one chat answer to a pending permission request or question
// ("/allow", "/always", "/deny", "/answer"), on its way from the approval desk
// to the daemon server, which applies it to the agent runtime and answers
// through `reply` with one Settled:
//   Applied          the runtime took the answer;
//   NoLongerPending  the request had been settled elsewhere before (in its
//                    session, by another chat answer or by a time-out);
//   NotApplied       the daemon could not apply it.

#include <optional>
#include <string>
#include <variant>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::channels::approvals {

enum class Settled { Applied, NoLongerPending, NotApplied };

// An answer to a permission request. `option` is "once" or "always" when
// allowed, none when refused; the daemon hands it to the runtime unchanged.
struct PermissionAnswer {
  bool granted = false;
  std::optional<std::string> option;
  bool operator==(const PermissionAnswer&) const = default;
};

// An answer to a question: the answers as JSON text (one array of strings
// per question), or a skip (`reject`, with empty answers).
struct QuestionAnswer {
  bool reject = false;
  std::string answers;
  bool operator==(const QuestionAnswer&) const = default;
};

using ChatAnswer = std::variant<PermissionAnswer, QuestionAnswer>;

struct ChatDecision {
  std::string agent_id;  // the runtime that raised the request
  std::string request_id;
  ChatAnswer answer;
  std::string approver;  // display name of the chat user who answered
  keshd::core::sync::OneshotSender<Settled> reply;
};

// The sending half of the daemon server's decision queue.
using DecisionSender = keshd::core::sync::Sender<ChatDecision>;

}  // namespace keshd::channels::approvals
