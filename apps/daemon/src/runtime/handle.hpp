#pragma once

// RuntimeHandle: the record of one runtime in the runtime table. Who and
// where the runtime is, its status and activity times, the channel on which
// the agent backend delivers its events (bounded to 256 frames), the sending
// end of the backend's command channel once attached, and two queues of text
// put in front of the next prompt: silent context (messages the agent saw
// without being addressed) and injected context (standing instructions).
//
// The handle lives in the table and is used under the manager's lock; it is
// removed and dropped when the runtime stops, which closes its senders.
// Times are whole seconds since the Unix epoch. `turn_lock` is the only lock
// inside: a turn runner takes a copy, releases the manager and holds the
// lock for the whole turn; a turn is in flight exactly while it is held.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "runtime/backend/command.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/execution_context.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime {

// A message the agent saw without being addressed.
struct PendingMessage {
  std::string id;      // returned by flush_pending_silent
  std::string sender;  // the label shown before the text
  std::string text;
  std::int64_t received_at = 0;  // the sort key
  bool operator==(const PendingMessage&) const = default;
};

// A standing instruction; a non-empty key names a slot that a later push
// with the same key replaces.
struct InjectedContextItem {
  std::string key;
  std::string text;
  bool operator==(const InjectedContextItem&) const = default;
};

// How long shutdown waits for the backend to acknowledge the detach.
inline constexpr std::chrono::seconds kDetachAckWait{5};

// Seconds since the Unix epoch, now.
std::int64_t unix_now();

// The silent context block of `messages` in their given order; empty for
// none.
std::string silent_context_prefix(std::span<const PendingMessage> messages);

class RuntimeHandle {
 public:
  // A new runtime, Starting, with an open event channel and a free turn lock.
  RuntimeHandle(std::string agent_id, kesh::AgentType agent_type, std::string worktree,
                std::string workspace_id);

  RuntimeHandle(RuntimeHandle&&) noexcept = default;
  RuntimeHandle& operator=(RuntimeHandle&&) noexcept = default;

  // last_activity_at = now.
  void bump_activity();

  // Takes the silent messages, oldest first (equal times keep their order of
  // arrival): the context block and the ids in block order.
  std::pair<std::string, std::vector<std::string>> flush_pending_silent();

  // Queues an instruction (both texts trimmed): an empty text is ignored; a
  // non-empty key replaces the items queued under it.
  void push_injected_context(std::string_view key, std::string_view text);

  // Takes the instructions: the instructions block and the taken items (for
  // a caller whose send fails to put back).
  std::pair<std::string, std::vector<InjectedContextItem>> flush_injected_context();

  // Sets an empty owner from the environment's "actor_id" when that is not
  // blank; an owner already set is kept.
  void stamp_owner_actor_from_env();

  // Asks the agent to cancel the turn in flight; waits for room in the
  // command channel. "no ACP command channel" before attach, "ACP command
  // channel closed" once the backend's loop is gone.
  boost::asio::awaitable<std::expected<void, KeshError>> cancel();

  // Detaches the backend session and waits up to `ack_wait` for the
  // acknowledgement (a warning when it does not come). Returns at once when
  // never attached or when the command channel is closed. Never fails.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration ack_wait = kDetachAckWait);

  // The deadline of a tool call the agent declared in the turn in flight.
  std::optional<std::int64_t> tool_deadline_at;
  std::string agent_id;
  std::string acp_session_id;
  std::string session_id;
  std::string owner_actor_id;
  std::string worktree;
  std::string workspace_id;
  std::string env_fingerprint;
  std::string host_generation_id;
  std::string last_prompt;
  std::vector<PendingMessage> pending_silent;
  std::vector<InjectedContextItem> injected_context;
  std::vector<kesh::ModelInfo> models;
  IsolationDomainKey isolation_key;
  // The message cursor.
  std::optional<std::string> last_processed_message_id;
  std::optional<quorval::runtime_env::resolved_env::ResolvedEnvSnapshot> env_snapshot;
  // The team id that came with the environment.
  std::optional<std::string> env_team_id;
  // The message this runtime's agent messages answer, passed on with them.
  std::optional<std::string> reply_to_id;
  // Incremented once per event published for this runtime; its value is the
  // event's sequence number.
  std::uint64_t event_sequence = 0;
  // Held by prompt delivery for one turn; released by resetting it.
  std::shared_ptr<void> native_skill_guard;
  // A copy goes to the backend at attach.
  events::EventSender event_tx;
  core::sync::AsyncLock turn_lock;
  std::int64_t created_at = 0;
  std::int64_t last_activity_at = 0;
  // Absent while a caller has checked the turn's events out.
  std::optional<events::EventReceiver> event_rx;
  // Absent until attached.
  std::optional<backend::CommandSender> commands;
  kesh::AgentType agent_type;
  kesh::AgentStatus status = kesh::AgentStatus::AGENT_STATUS_STARTING;
  // The workspace's own instruction file carries its instructions, so
  // injected context stays queued instead of going in front of prompts.
  bool instructions_in_file = false;
  bool context_flag = false;
};

}  // namespace keshd::runtime
