#pragma once

// SessionMessaging: what the daemon's runtimes say toward the collaboration
// sessions that watch them, and the first routing of what the broker says to
// the daemon. Used only from the main loop's task (and the handlers it
// awaits), like the permission manager it reads.
//
// Publishing (never fails towards the caller unless it says so):
//   - publish_actor_state: the whole ActorPresence (online, fast liveness,
//     health ready, now, display name, the local agent type, the cached model
//     catalog, one LiveSession per runtime serving a session with the
//     permission manager's pending requests and questions of that session,
//     the default workspace's id, worktree and model list: the live list
//     probed within 2 s under its assembled context, else the persisted
//     one) on "kesh/{team}/{actor}/state",
//     retained, durable (QoS 1). Before a team is known it publishes nothing
//     and answers Unavailable. publish_runtime_detached and
//     publish_runtime_state_by_id publish it and drop the error.
//   - publish_envelope_to_sessions: the envelope as an "acp.event" live event
//     on the live topic of each target session (the runtime id itself, or,
//     for an empty id, the session of the runtime registered under it);
//     QoS 0 for thinking and output, QoS 1 otherwise; never retained. No
//     session manager (no team yet) or no target drops it with a warning.
//   - publish_session_event: a SessionEvent in an envelope stamped now,
//     sequence 0, published as above (runtime ids are session ids).
//   - post_system_notice: a "message.created" live event with a system
//     message from the daemon's actor; none without a session manager.
//   - post_permission_notice: a system notice with the metadata
//     {"source":"daemon","permission":{"requestId","toolName","state"}}.
//   - cancel_session_pending_permissions / publish_auto_granted_permissions:
//     take the requests out of the permission manager and publish one
//     PermissionResolved each (withdrawn: granted false, no resolver).
//
// forward_agent_event feeds one polled agent event into the runtime's
// bookkeeping (reply-to, status, pending permissions and questions,
// available commands), its turn aggregator and its event history, then
// publishes it to its sessions. Agent replies the aggregator emits go to
// `store_agent_reply` when one is given. The runtime manager's lock is held
// for single steps only, never across a publication.
//
// handle_incoming routes one decoded inbound message and gives its verdict:
// RPC requests are decoded, checked for their addressee and answered on the
// requester's response topic through `dispatch_rpc_request`; decode failures
// of notifies, live envelopes and session messages dead-letter the item; a
// "membership.refresh" notify whose session cannot be fetched or stored is
// retried later; everything else is acknowledged, handed to its neighbour
// when one is given.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "daemon/collab/permission_manager.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"
#include "history/store/event_history.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "quorval/proto/quorval/collab.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/transport/publisher.hpp"
#include "quorval/types/topics.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/turn_aggregator/emitted_message.hpp"

namespace keshd::daemon::server::messaging {

using mqtt_inbound::InboundOutcome;
using mqtt_inbound::IncomingMessage;
using quorval::transport::publisher::MessagePublisher;
using quorval::transport::publisher::PublisherResult;
using RuntimeEvent = std::pair<std::string, runtime::events::AcpEventFrame>;

inline constexpr std::string_view kLogTarget = "keshd::daemon::server::messaging";

// The default workspace named in the presence; both empty when none.
struct DefaultWorkspace {
  std::string workspace_id;
  std::string worktree;
};

// How long the presence waits for the default worktree's live model list.
inline constexpr std::chrono::milliseconds kDefaultCatalogProbeLimit{2000};

// One agent reply to store in a session.
struct AgentReply {
  std::string session_id;
  runtime::turn_aggregator::EmittedMessage message;
  std::string model;
  std::uint64_t sequence = 0;
  std::string reply_to_id;
};

struct MessagingDeps {
  std::shared_ptr<MessagePublisher> publisher;
  // The actor's topics; an empty team id means no team yet.
  std::function<quorval::types::mqtt::Topics()> topics;
  // The daemon's actor id: the sender of live events and notices.
  std::string actor_id;
  std::function<std::string()> display_name;
  runtime::SharedRuntimeManager& runtimes;
  collab::PermissionManager& permissions;
  // Null while the team is unknown.
  std::function<collab::SessionManager*()> session_manager;
  history::store::EventHistory& history;

  // Request execution's method dispatch; errors travel inside the response.
  std::function<boost::asio::awaitable<quorval::RpcResponse>(quorval::RpcRequest)> dispatch_rpc_request;

  // Optional neighbours; absent ones are replaced by an acknowledgement.
  // The cloud, asked for a session named by a "membership.refresh" notify.
  std::shared_ptr<backend::Backend> backend;
  // Stores a fetched session and follows its live topic; an error text.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      backend::records::BackendSessionAndParticipants session)>
      insert_session_from_backend;
  std::function<boost::asio::awaitable<DefaultWorkspace>()> default_workspace;
  // The execution context of the default workspace (no parent root), or the
  // error text; without it the presence carries no default-workspace models.
  std::function<boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>>(
      std::string workspace_id, std::string worktree)>
      assemble_execution_context;
  // True while the home is in support mode: broker requests are refused.
  std::function<bool()> support_mode;
  std::function<boost::asio::awaitable<void>(std::string topic, std::vector<std::uint8_t> payload)>
      handle_rpc_response;
  std::function<boost::asio::awaitable<void>(std::string session_id, quorval::Message message,
                                             std::vector<std::string> mention_actor_ids)>
      route_session_message;
  std::function<boost::asio::awaitable<void>(kesh::RuntimeCommandEnvelope envelope, std::string agent_id)>
      handle_agent_command;
  std::function<boost::asio::awaitable<void>(AgentReply reply)> store_agent_reply;
};

// Merges neighbouring thinking pieces, and output pieces onto an unfinished
// output, of one runtime and backend session; keeps the order otherwise.
std::vector<RuntimeEvent> coalesce_text_events(std::vector<RuntimeEvent> events);

// The largest encoding of an agent's command list that is passed on.
inline constexpr std::size_t kAvailableCommandsBudget = 8500;

// Cuts the descriptions to 80, 40, 20 and then 0 characters, and then drops
// commands from the end, stopping as soon as the list fits the budget.
void fit_available_commands_in_budget(std::vector<kesh::AcpAvailableCommand>& commands);

// The metadata of a permission notice, as compact JSON text.
std::string permission_notice_metadata(const kesh::AcpPermissionRequest& request, std::string_view state);

class SessionMessaging {
 public:
  explicit SessionMessaging(MessagingDeps deps) : deps_(std::move(deps)) {}

  boost::asio::awaitable<PublisherResult> publish_actor_state();
  boost::asio::awaitable<void> publish_runtime_detached(std::string runtime_id);
  boost::asio::awaitable<void> publish_runtime_state_by_id(std::string runtime_id);

  boost::asio::awaitable<void> publish_envelope_to_sessions(kesh::Envelope envelope);
  boost::asio::awaitable<void> publish_session_event(std::string runtime_id, kesh::SessionEvent event);
  // The stored notice's message id; none without a session manager or when
  // the publication failed.
  boost::asio::awaitable<std::optional<std::string>> post_system_notice(std::string session_id,
                                                                        std::string text,
                                                                        std::optional<std::string> metadata,
                                                                        std::string reply_to_id = {});
  boost::asio::awaitable<void> post_permission_notice(collab::PendingRequest request, std::string state,
                                                      std::string text);
  boost::asio::awaitable<void> cancel_session_pending_permissions(std::string runtime_id,
                                                                  std::string session_id, bool publish);
  boost::asio::awaitable<void> publish_auto_granted_permissions(std::string runtime_id,
                                                                std::vector<std::string> request_ids,
                                                                std::string resolver_id = {});

  boost::asio::awaitable<void> forward_agent_event(std::string runtime_id,
                                                   runtime::events::AcpEventFrame frame);

  boost::asio::awaitable<InboundOutcome> handle_incoming(IncomingMessage message);

  const MessagingDeps& deps() const { return deps_; }
  // For tests of a slow probe.
  void set_catalog_probe_limit(std::chrono::milliseconds limit) { catalog_probe_limit_ = limit; }

 private:
  boost::asio::awaitable<std::vector<std::string>> target_sessions(std::string runtime_id);
  boost::asio::awaitable<void> handle_rpc_request(std::string topic, std::vector<std::uint8_t> payload);
  boost::asio::awaitable<InboundOutcome> handle_notify(std::string actor_id,
                                                       std::vector<std::uint8_t> payload);
  boost::asio::awaitable<InboundOutcome> handle_session_live(std::string session_id,
                                                             std::vector<std::uint8_t> payload);
  boost::asio::awaitable<InboundOutcome> handle_runtime_command(std::string actor_id, std::string runtime_id,
                                                                kesh::RuntimeCommandEnvelope envelope);
  boost::asio::awaitable<void> publish_live(std::string session_id, std::string event_type,
                                            std::vector<std::uint8_t> body, bool durable);
  boost::asio::awaitable<void> store_agent_replies(
      std::string runtime_id, std::vector<std::string> targets,
      std::vector<runtime::turn_aggregator::EmittedMessage> emitted, std::uint64_t sequence,
      std::string reply_to_id);

  boost::asio::awaitable<std::vector<kesh::ModelInfo>> default_workspace_models(
      const DefaultWorkspace& workspace);

  MessagingDeps deps_;
  std::chrono::milliseconds catalog_probe_limit_ = kDefaultCatalogProbeLimit;
};

}  // namespace keshd::daemon::server::messaging
