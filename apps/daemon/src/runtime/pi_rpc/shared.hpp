#pragma once

// Shared: the state the coding-agent backend's command loop, the host
// output readers, the session attach and the backend operations use
// together: the process pool, the session routes and the two tables of host
// dialogs waiting for an answer. Reference-counted; each table has one short
// blocking lock that is never held across an await. Where two locks are held
// at once, a host's open-session lock is taken before the route lock, never
// the other way round.

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/layout.hpp"
#include "runtime/events/sink.hpp"
#include "runtime/pi_rpc/process/pool.hpp"
#include "runtime/pi_rpc/translate_state.hpp"

namespace keshd::runtime::pi_rpc {

// One attached agent session.
struct Route {
  process::PoolKey host_key;
  // Absolute path of the session's JSON-lines file ("sessionPath").
  std::string session_path;
  // The current turn's reply-to and requester; cleared when it ends.
  std::optional<std::string> reply_to;
  std::optional<std::string> requester_actor_id;
  TranslateState translation;
  // Leaf entry id at which the last completed turn ended.
  std::optional<std::string> completed_leaf_id;
  runtime::events::EventSink events;
  // The session approves its own permission dialogs.
  bool full_access = false;
  bool in_turn = false;
  bool abort_requested = false;
};

// A permission dialog of a host waiting for an answer.
struct PendingPermission {
  std::string acp_session_id;
  std::optional<std::string> always_pattern;
};

// A question dialog of a host waiting for an answer.
struct PendingQuestion {
  std::string acp_session_id;
  std::string tool_call_id;
};

// Held by a shared pointer wherever the backend runs; a host's output
// reader keeps a weak reference to it.
struct Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
  // The pool works in the daemon home `home`.
  Shared(boost::asio::any_io_executor executor, const Layout& home)
      : executor(std::move(executor)), pool(home), layout(home) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Where the backend's tasks (loop, readers, sinks) run.
  boost::asio::any_io_executor executor;
  process::PiProcessPool pool;

  std::mutex routes_mutex;
  std::map<std::string, Route, std::less<>> routes;  // by acp session id

  std::mutex permissions_mutex;
  std::map<std::string, PendingPermission, std::less<>> pending_permissions;  // by request id

  std::mutex questions_mutex;
  std::map<std::string, PendingQuestion, std::less<>> pending_questions;  // by request id

  // Where prompt attachments are cached (none: files are passed as links)
  // and the cloud whose URLs may resolve to private addresses. Set once by
  // the backend before its first attach.
  std::optional<Layout> layout;
  std::optional<std::string> cloud_base_url;
};

// The host keys of all routes with a turn in flight.
std::set<process::PoolKey> busy_pool_keys(Shared& shared);
// The host keys of all routes.
std::set<process::PoolKey> attached_pool_keys(Shared& shared);

}  // namespace keshd::runtime::pi_rpc
