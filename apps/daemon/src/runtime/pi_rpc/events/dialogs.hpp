#pragma once

// The agent extension's dialogs ("extension_ui_request"), by "method"
// (exact case):
//   "select"   with a question title (translate/dialog_events.hpp): the
//              question is entered in the pending questions and raised as a
//              "question_asked" event; any other "select" is unsupported
//   "confirm"  a session in full access is allowed at once (nothing pending,
//              no event); otherwise the request is entered in the pending
//              permissions with its "always" pattern and raised as a
//              permission request
//   "setTitle" a non-blank title becomes a "session_title" event; never answered
//   "input", "editor"  unsupported: cancelled with a warning
//   anything else      ignored: no answer, no event, no log line
// A question without a session is cancelled and a confirm rejected, with a
// warning; a dialog whose session has no route is dropped unanswered.
// Answers are notifications of one line, keys in this order:
//   {"type": "extension_ui_response", "id": <dialog id>, "cancelled": true}
//   {"type": "extension_ui_response", "id": <dialog id>, "confirmed": false | true}
// The pending answers are written later by the command loop, which also
// removes the entries; a dialog id is "" when the request has no string id.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

// `client` may be null (the host is gone): then no answer can be written.
boost::asio::awaitable<void> handle_ui_request(std::shared_ptr<Shared> shared, process::PoolKey key,
                                               std::shared_ptr<PiClient> client,
                                               nlohmann::ordered_json request);

}  // namespace keshd::runtime::pi_rpc::events
