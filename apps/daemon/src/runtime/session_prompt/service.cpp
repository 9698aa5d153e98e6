/*
 * Builds the session-prompt answer for one session and runtime. The injected lookup supplies the
 * agent's actor id and worktree, the backend supplies the roster, and the helpers of compose.hpp
 * turn both into a name, a participant list and the prompt text. The answer starts out with
 * fallback values and is completed only once the roster has named the agent, so both early returns
 * hand back a whole reply.
 */
#include "runtime/session_prompt/service.hpp"

#include <utility>

#include "backend/backend.hpp"
#include "backend/records/session_roster.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/session_prompt/compose.hpp"

namespace keshd::runtime::session_prompt {
namespace {

constexpr std::string_view kTarget = "keshd::runtime::session_prompt";
constexpr std::string_view kEvent = "runtime_context_session_prompt";

}  // namespace

SessionPromptService::SessionPromptService(std::shared_ptr<backend::Backend> backend, RuntimeLookup lookup,
                                           std::function<PromptSetting()> setting)
    : backend_(std::move(backend)), lookup_(std::move(lookup)), setting_(std::move(setting)) {}

boost::asio::awaitable<SessionPromptResponse> SessionPromptService::build_for_resolved(
    std::string quorval_session_id, std::string runtime_id) const {
  RuntimeFacts facts;
  // An empty lookup function is allowed and has the same effect as an unknown runtime id: the
  // facts stay empty.
  if (lookup_) {
    if (auto found = co_await lookup_(runtime_id)) facts = std::move(*found);
  }
  const std::string owner(text::trim(facts.owner_actor_id));

  SessionPromptResponse answer{
      .quorval_session_id = quorval_session_id,
      .runtime_id = runtime_id,
      .agent_display_name = owner.empty() ? std::string("this agent") : display_label(owner, std::nullopt),
  };

  auto roster = co_await backend_->get_session_roster(quorval_session_id);
  if (!roster) {
    log::warn(kTarget, "session roster fetch failed; skipping session prompt injection",
              {{"event", std::string(kEvent)},
               {"quorval_session_id", quorval_session_id},
               {"runtime_id", runtime_id},
               {"error", roster.error().message()}});
    co_return answer;
  }
  // With a blank owner only an entry marked self can name the agent.
  auto name = agent_display_name(roster->items, owner);
  if (!name) {
    log::warn(kTarget, "session roster missing agent display name; skipping session prompt injection",
              {{"event", std::string(kEvent)},
               {"quorval_session_id", quorval_session_id},
               {"runtime_id", runtime_id}});
    co_return answer;
  }

  answer.agent_display_name = *name;
  answer.participants = roster_to_participants(roster->items, owner, *name);
  // The setting is asked for on each completed answer, not stored when the service is built.
  answer.append_system_prompt =
      compose_append_system_prompt(*roster, *name, answer.participants, facts.worktree, setting_());
  answer.roster_resolved = true;
  co_return answer;
}

}  // namespace keshd::runtime::session_prompt
