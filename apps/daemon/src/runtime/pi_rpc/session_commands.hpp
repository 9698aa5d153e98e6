#pragma once

// The commands the command loop handles itself: Detach, Cancel, SetModel and
// SetPermissionPolicy. Each runs to its end (awaiting every host request it
// makes, each at most the client's request limit) and never fails back to
// its sender: outcomes are logged. The reply slots of Detach and
// SetPermissionPolicy are always completed; a reply whose asker stopped
// waiting is dropped.
//
// Detach forgets the session's route and its pending dialogs without
// answering them, and closes the session on a multi-session host that holds
// it. Cancel denies the session's pending permission requests, asks the host
// to abort and closes the turn as aborted; a single-session host that
// refuses the abort is killed so the session is not wedged (a multi-session
// host carries other sessions and is never killed here). SetModel makes the
// session ready and sends "set_model". SetPermissionPolicy sets the
// session's full access; turning it on approves the session's pending
// permission requests, whose ids are the reply.

#include <boost/asio/awaitable.hpp>

#include "runtime/backend/command.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

boost::asio::awaitable<void> do_detach(Shared& shared, backend::Detach command);
boost::asio::awaitable<void> do_cancel(Shared& shared, backend::Cancel command);
boost::asio::awaitable<void> do_set_model(Shared& shared, backend::SetModel command);
boost::asio::awaitable<void> apply_session_permission_policy(Shared& shared,
                                                             backend::SetPermissionPolicy command);

}  // namespace keshd::runtime::pi_rpc
