#pragma once

// Answers to the dialogs a host raised while a turn runs (a confirm before a
// guarded tool call: a permission request; a question), and the busy check
// that keeps a single-session host from being switched mid-turn.
//
// The host output reader records each open dialog in the pending tables of
// Shared; the answers below take the entry out first and then answer the
// host by the dialog's id, so a dialog is answered at most once: an entry
// whose answer cannot be delivered is gone all the same, except a question
// whose answer could not be written, which is put back to be answered again.
// No dialog times out on this side. Only guard_switch reports an error;
// everything else logs and goes on, because the commands behind it have no
// reply slot. The pending-table and route locks are never held across an
// await, and a notification is written after they are released.
//
// An "always" answer (allow with the option "always") stores the pattern
// the dialog offered in the worktree's permission rules file, so the agent
// does not ask again; a refused or failed store is logged and the dialog is
// still answered. A bulk answer gives no option and so never stores one.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "runtime/pi_rpc/client.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

namespace process {
class PiProcess;
}

// Answers one pending permission dialog with {"type":
// "extension_ui_response", "id": request id, "confirmed": allow}.
boost::asio::awaitable<void> resolve_permission(Shared& shared, std::string request_id,
                                                std::optional<std::string> option, bool allow);

// Answers every pending permission dialog of the session alike, in the
// table's order; the ids it answered.
boost::asio::awaitable<std::vector<std::string>> clear_pending_permissions_for_session(
    Shared& shared, std::string acp_session_id, bool allow);

// Answers one pending question with {"type": "extension_ui_response", "id":
// request id, "value": question_reply_value(...)} and reports it settled.
boost::asio::awaitable<void> answer_question(Shared& shared, std::string request_id, std::string answers,
                                             std::string answered_by, bool rejected);

// Sends the settled-question event to the session's runtime, with the
// current turn's reply-to.
void emit_question_settled(Shared& shared, const std::string& acp_session_id, const std::string& request_id,
                           const std::string& tool_call_id, const std::string& answers,
                           const std::string& answered_by, bool rejected);

// Whether a host's "get_state" answer says it is busy: the request failed,
// "/data/isStreaming" is not the boolean false, or "/data/isCompacting" is
// true (absent counts as false).
bool pi_is_busy(const std::expected<Json, KeshError>& state);

// Success when the single-session host may be switched to
// `target_session`; when it is busy, the agent error "pi is mid-turn on
// another session (<current>); retry when it settles".
boost::asio::awaitable<std::expected<void, KeshError>> guard_switch(process::PiProcess& process,
                                                                    std::string target_session);

}  // namespace keshd::runtime::pi_rpc
