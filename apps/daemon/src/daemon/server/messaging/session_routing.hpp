#pragma once

// SessionRouter: where one collaboration-session message goes on this
// machine. Used from the main loop's task (broker intake, live ingest) and
// from a runtime's catch-up, one message at a time.
//
// route_session_message:
//   1. the daemon's own echo goes nowhere;
//   2. the session's live runtimes (after coalescing) get it through
//      route_session_message_to_runtimes;
//   3. otherwise a runtime resumed from the session's bindings ends the
//      routing (its catch-up brings it the message); coalescing is asked
//      again after that;
//   4. a message that mentions the daemon's actor starts a runtime on the
//      agent's seat; once it is up it gets the message;
//   5. a mention that could not be delivered is told to the session with
//      one system notice per message (undelivered metadata; the notice is
//      claimed as "undelivered:<id>" in the duplicate filter); the message
//      is then dropped with a warning.
//
// route_session_message_to_runtimes (live routing and catch-up alike):
//   - a message id the session manager's duplicate filter has seen for the
//     session (ids compared in lower case) is skipped: a broker redelivery,
//     the echo of a message the daemon published itself, or a message a
//     catch-up already brought;
// then per runtime, unknown ones skipped:
//   - a message that may not start a turn (the daemon's actor not
//     mentioned, or support mode and a sender other than its owner) is
//     queued as the runtime's silent context and the cursor advanced;
//   - an addressed message with no text and no attachment is skipped,
//     cursor kept;
//   - otherwise the model (the message's own, else the session's
//     remembered one when the runtime has none recorded) is set first, then
//     the prompt is sent; the cursor advances only when the prompt went out.
//
// Nothing here fails towards the caller: every failure is logged.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/records/stored_message.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/runtime_cursor/session_routing.hpp"
#include "daemon/server/runtime_lifecycle/cold_start.hpp"
#include "quorval/proto/quorval/collab.pb.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::messaging {

// A stored cloud message as the wire message runtimes receive: ids,
// sender, content, metadata and creation time copied; kind unspecified;
// everything else empty.
quorval::Message catchup_message_to_proto(const backend::records::StoredMessage& message);

// The envelope's mention list when it has one; otherwise the message
// metadata's "mention_actor_ids".
std::vector<std::string> resolve_mention_actor_ids(const std::vector<std::string>& envelope_mention_actor_ids,
                                                   const quorval::Message& message);

// The message's own attachment list when it has one; otherwise the strings
// of its metadata's "attachment_urls" array (none unless every element is
// a string).
std::vector<std::string> message_attachment_urls(const quorval::Message& message);

// The first 8 Unicode scalar values of the sender's actor id.
std::string sender_label(std::string_view sender_actor_id);

// The undelivered notice's metadata, as compact JSON text.
std::string undelivered_notice_metadata(std::string_view message_id, std::string_view reason);

// The reason code of a seat start's outcome.
std::string_view seat_start_reason(const runtime_lifecycle::SeatStart& outcome);

struct SessionRouterDeps {
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes;
  std::shared_ptr<backend::Backend> backend;
  // The daemon's own actor id (read at each message: the team wait may
  // still settle it).
  std::function<std::string()> actor_id;
  // The support owner while the home is in support mode (an empty owner
  // matches nobody); none otherwise.
  std::function<std::optional<std::string>()> support_owner;
  // Advances the runtime's cursor (and the cloud's) to the message id.
  std::function<boost::asio::awaitable<void>(std::string runtime_id, std::string message_id)>
      persist_runtime_cursor;
  // The runtimes to deliver a session's messages to, duplicates stopped.
  std::function<boost::asio::awaitable<std::vector<std::string>>(std::string session_id)>
      coalesce_session_runtimes;
  // Resumes a runtime from the session's stored bindings; whether one came
  // up. Absent: nothing is resumed.
  std::function<boost::asio::awaitable<bool>(std::string session_id)> resume_historical_runtimes;
  std::function<boost::asio::awaitable<runtime_lifecycle::SeatStart>(std::string session_id)>
      cold_start_runtime_on_seat;
  // The collaboration session manager, null until the team is known (no
  // duplicate gate and no notice without one).
  std::function<collab::SessionManager*()> session_manager;
  // The stored notice's id; none when nothing was stored.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      std::string session_id, std::string text, std::optional<std::string> metadata, std::string reply_to_id)>
      post_system_notice;
};

class SessionRouter {
 public:
  explicit SessionRouter(SessionRouterDeps deps) : deps_(std::move(deps)) {}
  SessionRouter(const SessionRouter&) = delete;
  SessionRouter& operator=(const SessionRouter&) = delete;

  boost::asio::awaitable<void> route_session_message(std::string session_id, quorval::Message message,
                                                     std::vector<std::string> mention_actor_ids);
  boost::asio::awaitable<void> route_session_message_to_runtimes(std::vector<std::string> runtime_ids,
                                                                 std::string session_id,
                                                                 quorval::Message message,
                                                                 std::vector<std::string> mention_actor_ids);

  // What a runtime's catch-up routes with; valid while this lives.
  runtime_cursor::SessionRouting session_routing();

 private:
  boost::asio::awaitable<bool> deliver_to_live(const std::string& session_id, const quorval::Message& message,
                                               const std::vector<std::string>& mention_actor_ids);
  boost::asio::awaitable<void> post_undelivered_notice(const std::string& session_id,
                                                       const quorval::Message& message,
                                                       const runtime_lifecycle::SeatStart& outcome);
  collab::SessionManager* session_manager() const;

  SessionRouterDeps deps_;
};

}  // namespace keshd::daemon::server::messaging
