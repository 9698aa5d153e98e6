#pragma once

// The fixed replies that stand in for an answer when a turn ends without
// one, and the metadata that tells how the turn ended. A notice's text is
// used only when the turn wrote no reply text of its own; the metadata is
// kept either way. Metadata is compact JSON with "turn_status" first.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/credit_error/credit_error.hpp"

namespace keshd::runtime::turn_aggregator {

inline constexpr std::string_view kNoFinalReplyNotice =
    "[Turn completed with no final reply] The agent finished this turn without producing a final written "
    "answer. Treat the turn as successfully completed. Do not invent a summary, continue earlier narration, "
    "or re-run work unless the user explicitly asks.";
inline constexpr std::string_view kFailedNotice =
    "[Turn failed] The model provider returned an error before this turn produced an answer. The work was "
    "not completed. Do not treat it as done and do not invent a summary; if it still matters, the user can "
    "retry or switch models.";
inline constexpr std::string_view kInterruptedNotice =
    "[Turn interrupted by user] The user stopped this turn before it finished. Do not continue, resume, or "
    "retry the interrupted work unless the user explicitly asks again.";
inline constexpr std::string_view kIdleTimeoutNotice =
    "[Runtime idle timeout] The runtime was detached after prolonged inactivity. Do not resume the "
    "interrupted work unless the user explicitly asks again.";
inline constexpr std::string_view kApprovalTimeoutNotice =
    "[Permission approval timed out] The runtime was detached after waiting too long for permission "
    "approval. Do not continue the blocked tool action unless the user explicitly asks again.";

inline constexpr std::string_view kNoFinalReplyMetadata = R"({"turn_status":"no_final_reply"})";
inline constexpr std::string_view kInterruptedMetadata = R"({"turn_status":"interrupted"})";
inline constexpr std::string_view kIdleTimeoutMetadata = R"({"turn_status":"idle_timeout"})";
inline constexpr std::string_view kApprovalTimeoutMetadata = R"({"turn_status":"approval_timeout"})";

// {"turn_status":"failed","failure_reason":"<wire text>"} with a reason,
// {"turn_status":"failed"} without one.
std::string failed_reply_metadata(std::optional<credit_error::CreditError> reason);

// Whether `text`, leading white space aside, begins with the tag of a notice
// meant for the agent rather than as an answer: interrupted, approval
// timed out, idle timeout, no final reply, or "[Skill created in unsupported
// directory]" (made elsewhere in the daemon). "[Turn failed]" is not one.
bool is_agent_facing_status_notice(std::string_view text);

}  // namespace keshd::runtime::turn_aggregator
