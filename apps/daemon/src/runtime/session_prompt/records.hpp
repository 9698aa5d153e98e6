#pragma once

// The answer of the session-prompt call: who the agent is in one
// collaboration session, who else takes part, and the text the agent
// extension appends to the coding agent's system prompt. JSON, keys in
// declaration order; a participant's missing kind is written as null.

#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::runtime::session_prompt {

struct SessionPromptParticipant {
  std::string actor_id;
  std::string display_name;
  std::optional<std::string> kind;
  bool is_self = false;

  bool operator==(const SessionPromptParticipant&) const = default;

  static constexpr auto describe() {
    using R = SessionPromptParticipant;
    namespace rec = quorval::records;
    return rec::record("SessionPromptParticipant", rec::field("actorId", &R::actor_id),
                       rec::field("displayName", &R::display_name), rec::field("kind", &R::kind),
                       rec::field("isSelf", &R::is_self));
  }
};

struct SessionPromptResponse {
  std::string quorval_session_id;
  std::string runtime_id;
  std::string agent_display_name;
  std::vector<SessionPromptParticipant> participants;  // in roster order
  std::string append_system_prompt;                    // empty when the roster could not be used
  bool roster_resolved = false;                        // the roster was fetched and named the agent

  bool operator==(const SessionPromptResponse&) const = default;

  static constexpr auto describe() {
    using R = SessionPromptResponse;
    namespace rec = quorval::records;
    return rec::record("SessionPromptResponse", rec::field("quorvalSessionId", &R::quorval_session_id),
                       rec::field("runtimeId", &R::runtime_id),
                       rec::field("agentDisplayName", &R::agent_display_name),
                       rec::field("participants", &R::participants),
                       rec::field("appendSystemPrompt", &R::append_system_prompt),
                       rec::field("rosterResolved", &R::roster_resolved));
  }
};

}  // namespace keshd::runtime::session_prompt
