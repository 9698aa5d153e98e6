#pragma once

// PermissionManager: the register of what agents wait for from people:
// permission requests (may the agent run this tool call?) and questions put
// to the people of a session. Each pending item keeps the agent and session
// that raised it and the monotonic instant it was registered.
//
//   - Ids and sessions are trimmed on the way in (question ids are used as
//     the payload gives them); an empty one makes a registration or removal
//     do nothing and a query answer empty or false.
//   - Every id settled through try_resolve_permission is remembered for the
//     life of the process, so an item is settled once, by whoever comes
//     first; the main loop gives a claim back with release_claim.
//   - `changed` is raised by every operation that adds or removes a pending
//     item and cleared only by its reader (the main loop's sweep).
//   - The age of an item is now - registered_at (zero when now is earlier);
//     a limit is reached when the age is at least the limit. Returned item
//     lists are oldest first.
//
// There is one manager per daemon, used only from the main loop's task:
// it has no lock and no operation waits.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"

namespace keshd::daemon::collab {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// One pending permission request.
struct PendingRequest {
  std::string agent_id;    // the runtime manager's key of the raising runtime
  std::string session_id;  // trimmed
  kesh::AcpPermissionRequest request;
  Instant registered_at;
  bool noticed = false;  // the waiting notice was taken for it
};

// One pending agent question.
struct PendingQuestionEntry {
  std::string agent_id;
  std::string session_id;  // trimmed
  std::string request_id;  // the payload's `id`
  std::string payload_json;
  Instant registered_at;
};

// A question whose time-out has passed.
struct DueQuestion {
  std::string request_id;
  std::string agent_id;
  std::string session_id;
};

// What the agent-command refusal check reads of a runtime.
enum class AgentState { Idle, Busy };

class PermissionManager {
 public:
  PermissionManager() = default;

  // Permission requests.
  void register_pending_request(const kesh::AcpPermissionRequest& request, std::string_view agent_id,
                                std::string_view session_id, Instant now);
  // Settles the id: true only for its first claim, even when nothing was
  // pending under it; false for an empty id.
  bool try_resolve_permission(std::string_view id);
  // Cancels every item of the session (questions too) and lists the ids of
  // its requests that were open, in no order. The ids are not claimed.
  std::vector<std::string> take_pending_for_session(std::string_view session_id);
  // Requests of exactly this session (not trimmed), oldest first.
  std::vector<kesh::AcpPermissionRequest> pending_requests_for_session(std::string_view session_id) const;
  bool session_has_pending(std::string_view session_id) const;
  // The session of a pending request, or none.
  std::optional<std::string> session_of_request(std::string_view id) const;
  // Requests that reached `delay` without a notice, each marked noticed and
  // returned once in its life, oldest first. Does not raise `changed`.
  std::vector<PendingRequest> take_due_notices(Instant now, Duration delay);
  // Requests that reached `limit`, oldest first; nothing is removed.
  std::vector<PendingRequest> due_timeouts(Instant now, Duration limit) const;

  // Questions.
  void register_question(std::string_view agent_id, std::string_view session_id,
                         std::string_view payload_json, Instant now);
  // The id is the payload's text `id`, else its text `requestID`.
  void settle_question(std::string_view payload_json);
  // Removes the question under the trimmed id, and under the id as given.
  void remove_question(std::string_view id);
  // Removes the questions of exactly this agent id.
  void drop_questions_for_agent(std::string_view agent_id);
  // Questions of exactly this session (not trimmed), oldest first.
  std::vector<kesh::PendingQuestion> pending_questions_for_session(std::string_view session_id) const;
  bool session_has_pending_question(std::string_view session_id) const;
  // Questions that reached `limit`, oldest first; nothing is removed.
  std::vector<DueQuestion> due_question_timeouts(Instant now, Duration limit) const;

  // Refusal checks of agent commands: none, or the refusal text.
  static std::optional<std::string> check_agent_busy(AgentState state);
  // Members may not start or stop agents.
  static std::optional<std::string> check_command_permission(bool restricted,
                                                             const kesh::AcpCommand& command);

  // Gives a claim back: the id can be claimed once more.
  void release_claim(std::string_view id);
  bool changed() const { return changed_; }
  // Reads and clears the changed flag.
  bool take_changed() { return std::exchange(changed_, false); }

 private:
  void forget_in_session(const std::string& session_id, const std::string& id);

  std::unordered_set<std::string> open_requests_;
  std::unordered_set<std::string> settled_requests_;
  std::unordered_map<std::string, std::unordered_set<std::string>> requests_by_session_;
  std::unordered_map<std::string, PendingRequest> requests_;
  std::unordered_map<std::string, PendingQuestionEntry> questions_;
  bool changed_ = false;
};

}  // namespace keshd::daemon::collab
