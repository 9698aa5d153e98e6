#pragma once

// The session-prompt call: for a collaboration session and runtime that the
// runtime context service resolved, who the agent is and the text appended
// to its system prompt. Always answers; a roster that cannot be fetched or
// does not name the agent only turns the answer into the fallback (no
// participants, empty text, rosterResolved false, the agent named by the
// short label of its actor id or "this agent"), with the warning
// "session roster fetch failed; skipping session prompt injection" or
// "session roster missing agent display name; skipping session prompt
// injection". Nothing is kept between calls.
//
// What the runtime table knows of the runtime comes through a lookup, so the
// runtime manager's lock is held only while the lookup copies its facts and
// the cloud call runs under no lock. A runtime the table does not hold has
// an empty actor id and worktree.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/session_prompt/records.hpp"
#include "runtime/session_prompt/setting.hpp"

namespace keshd::backend {
class Backend;
}

namespace keshd::runtime::session_prompt {

// What the session prompt reads of a runtime's handle.
struct RuntimeFacts {
  std::string owner_actor_id;  // the agent's actor id
  std::string worktree;
};

// The facts of a runtime id, none when the table has no such runtime.
using RuntimeLookup =
    std::function<boost::asio::awaitable<std::optional<RuntimeFacts>>(std::string runtime_id)>;

class SessionPromptService {
 public:
  SessionPromptService(std::shared_ptr<backend::Backend> backend, RuntimeLookup lookup,
                       std::function<PromptSetting()> setting = &PromptSetting::current);

  boost::asio::awaitable<SessionPromptResponse> build_for_resolved(std::string quorval_session_id,
                                                                   std::string runtime_id) const;

 private:
  std::shared_ptr<backend::Backend> backend_;
  RuntimeLookup lookup_;
  std::function<PromptSetting()> setting_;
};

}  // namespace keshd::runtime::session_prompt
