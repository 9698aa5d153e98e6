/*
 * Runs the add through the injected hook and maps its outcome to a reply in three cases: error,
 * success without a record, success with one. Only the last case notifies, and it does so before
 * the reply is returned.
 */
#include "daemon/server/command_executor/add_workspace.hpp"

#include <utility>

#include "daemon/server/command_executor/reply.hpp"

namespace keshd::daemon::server::command_executor {

namespace asio = boost::asio;
using quorval::records::JsonValue;

asio::awaitable<std::string> handle_add_workspace_sock(std::string path,
                                                       const AddWorkspaceServices& services) {
  auto outcome = co_await services.apply_add_workspace(std::move(path));
  if (!outcome.ok) co_return error_reply(outcome.error);
  // This return also guards the reads of outcome.workspace below, which need a record to be
  // present.
  if (!outcome.workspace) co_return ok_reply(JsonValue(nullptr));

  // The hook is optional; when unset, the reply is the same and no notification goes out.
  if (services.publish_notify) {
    std::string event_type = "workspaces.changed";
    std::string refresh_hint;
    co_await services.publish_notify(std::move(event_type), std::move(refresh_hint));
  }
  JsonValue result = JsonValue::object();
  result["workspace_id"] = outcome.workspace->workspace_id;
  result["path"] = outcome.workspace->path;
  result["display_name"] = outcome.workspace->display_name;
  co_return ok_reply(std::move(result));
}

}  // namespace keshd::daemon::server::command_executor
