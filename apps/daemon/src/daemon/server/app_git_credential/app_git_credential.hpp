#pragma once

// The "app-git-credential" control command: a git credential for a team
// app's repository, minted by the cloud, or (action "revoke") the return of
// a deploy key. One cloud call per request; nothing is kept afterwards.
//
// Replies, one compact JSON text each, keys in this order:
//   {"ok":true,"result":{"remoteUrl","authKind","privateKeyPem","deployKeyId",
//                        "username","token","gitHttpUrl"}}   (absent: null)
//   {"ok":true,"result":"revoked"}
//   {"ok":false,"error":text}: "appId is required", "deployKeyId is required
//   to revoke", or the cloud error's display text.
// The credential is handed to the local caller only; it is never logged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "daemon/server/control_socket/sock_command.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::app_git_credential {

// Never fails: every failure is a reply with "ok" false.
boost::asio::awaitable<std::string> app_git_credential_reply(std::shared_ptr<backend::Backend> backend,
                                                             quorval::records::JsonValue request);

// Starts a detached task on `executor` that answers `reply`; returns at once.
// A reply whose requester is gone is dropped.
void handle_app_git_credential(boost::asio::any_io_executor executor,
                               std::shared_ptr<backend::Backend> backend, quorval::records::JsonValue request,
                               control_socket::TextReply reply);

}  // namespace keshd::daemon::server::app_git_credential
