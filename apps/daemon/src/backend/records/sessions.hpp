#pragma once

// Collaboration sessions as the Backend interface hands them out: the
// sessions of a chat gateway (read from the cloud's JSON), and the daemon's
// view of one session with its participants (built field by field by the
// cloud client; no JSON form).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::backend::records {

// One collaboration session of a chat gateway. Read from an object with
// "sessionId" (required), "acpSessionId" (absent or null: none), "title"
// (absent: empty) and "isCurrent" (absent: false); null in the last two is
// a type error. The positional form needs at least the first element.
struct GatewaySessionRow {
  std::string session_id;
  std::optional<std::string> acp_session_id;  // the attached agent session
  std::string title;
  bool is_current = false;  // the session the chat is on

  bool operator==(const GatewaySessionRow&) const = default;

  static constexpr auto describe() {
    using R = GatewaySessionRow;
    namespace rec = quorval::records;
    return rec::record("GatewaySessionRow", rec::field("sessionId", &R::session_id),
                       rec::field("acpSessionId", &R::acp_session_id).or_default(),
                       rec::field("title", &R::title).or_default(),
                       rec::field("isCurrent", &R::is_current).or_default());
  }
};

// One cloud session. The cloud client leaves summary empty and created_by
// and primary_agent_id absent; created_at is the moment of reading when the
// cloud gave no creation time.
struct BackendSessionRow {
  std::string session_id;
  std::string team_id;
  std::string mode;
  std::string title;
  std::string summary;
  std::optional<std::string> created_by;
  std::optional<std::string> primary_agent_id;
  std::optional<std::string> idea_id;  // the work item the session belongs to
  std::optional<std::string> parent_session_id;
  std::optional<std::string> thread_root_message_id;
  std::chrono::system_clock::time_point created_at{};

  bool operator==(const BackendSessionRow&) const = default;
};

// One participant of a cloud session; joined_at is the moment of reading
// when the cloud gave no time.
struct BackendParticipantRow {
  std::string session_id;
  std::string actor_id;
  std::optional<std::string> role;  // the daemon itself uses "agent" for an agent
  std::chrono::system_clock::time_point joined_at{};

  bool operator==(const BackendParticipantRow&) const = default;
};

// A session with its participants in the cloud's order. Users may append
// rows to their own copy.
struct BackendSessionAndParticipants {
  BackendSessionRow session;
  std::vector<BackendParticipantRow> participants;

  bool operator==(const BackendSessionAndParticipants&) const = default;
};

// Where a session's thread was forked from.
struct ThreadFork {
  std::string parent_session_id;
  std::string root_message_id;  // the parent's message at which the thread starts

  bool operator==(const ThreadFork&) const = default;
};

// The fork origin when both the parent session id and the thread root
// message id are present and not empty (no trimming: " " counts), else none.
std::optional<ThreadFork> thread_fork_from(const BackendSessionRow& row);

}  // namespace keshd::backend::records
