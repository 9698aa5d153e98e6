#pragma once

// The text an agent's extension appends to the coding agent's system prompt
// for one collaboration session, composed from plain inputs: the cloud's
// roster of the session, the agent's own actor id and worktree, and where
// it runs (brand, host name, host facts).
//
// Pieces, in order (BRAND, HOST and NAME trimmed; BRAND "this app" and HOST
// "this machine" when blank):
//   "[BRAND Session Context]"; the topic when the title is not blank; who
//   the agent is; where it is hosted; whose assistant it is by the self
//   agent's visibility ("personal" with or without an owner name, "team",
//   compared trimmed and without regard to ASCII case; nothing otherwise);
//   its display name; one line per participant ("- name (kind)", the agent's
//   own ending ", you)", a missing or blank kind shown as "participant");
//   how @mentions work; the `keshd` command hints; and, only when the session
//   is bound to an app, the app workspace block.
//
// The app workspace block carries a JSON snapshot (the app as the cloud saw
// it, the checkout's declaration or an {"error": ...} object, this
// machine's facts) between <quorval_app_context_data> tags. Every "<" and
// ">" inside the snapshot is written as \u003c and \u003e, so values can
// neither close the data tag nor open another.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/host_facts.hpp"
#include "runtime/session_prompt/records.hpp"
#include "runtime/session_prompt/setting.hpp"

// Declared in backend/records/session_roster.hpp, which brings in the JSON
// library.
namespace keshd::backend::records {
struct SessionAppContext;
struct SessionRoster;
struct SessionRosterEntry;
}  // namespace keshd::backend::records

namespace keshd::runtime::session_prompt {

using backend::records::SessionAppContext;
using backend::records::SessionRoster;
using backend::records::SessionRosterEntry;

// The display name trimmed when present and not blank; otherwise the first
// eight bytes of the trimmed actor id, cut back to whole characters.
std::string display_label(std::string_view actor_id, const std::optional<std::string>& display_name);

// The entry's display name trimmed, when there is an entry and its name is
// present and not blank.
std::optional<std::string> roster_entry_display_name(const SessionRosterEntry* entry);

// The agent's name in the roster: the first self entry's name, else (for a
// non-blank owner actor id) the name of the first entry with that actor id.
std::optional<std::string> agent_display_name(const std::vector<SessionRosterEntry>& items,
                                              std::string_view owner_actor_id);

// One participant per entry, in order. The agent itself (its actor id, when
// not empty, or an entry marked self) gets `agent_name` and isSelf; every
// other entry its display_label.
std::vector<SessionPromptParticipant> roster_to_participants(const std::vector<SessionRosterEntry>& items,
                                                             std::string_view agent_actor_id,
                                                             std::string_view agent_name);

// The checkout declaration of the snapshot as JSON text: the declaration
// read from the worktree, or {"error": ...} ("workspace path unavailable"
// for a blank worktree, else the reader's sentence).
std::string checkout_declaration_json(std::string_view worktree);

std::string app_workspace_block(const SessionAppContext& app, std::string_view worktree,
                                const host_facts::HostFacts& machine);

std::string compose_append_system_prompt(const SessionRoster& roster, std::string_view agent_name,
                                         const std::vector<SessionPromptParticipant>& participants,
                                         std::string_view worktree, const PromptSetting& setting);

}  // namespace keshd::runtime::session_prompt
