#pragma once

// Small pure helpers of a runtime start that turn request fields into
// runtime choices: the agent type a name stands for, the agent types the
// daemon offers, the model override of a start request or a session
// message, the stored backend session to resume, the parent binding a
// thread fork starts from, and the fork anchor in a message's metadata.
//
// None of them locks, performs input or output, or keeps state; the two
// that read the session store take it from a caller that already holds it.
// None fails: input that does not fit gives "absent", never a default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_store.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "quorval/proto/quorval/collab.pb.hpp"
#include "quorval/proto/quorval/runtime_control.pb.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

using config::session_store::SessionBinding;
using config::session_store::SessionStore;

// The trimmed name compared exactly, case included: "claude", "claude-code"
// and "claude_code" are ClaudeCode; "opencode", "codex", "pi" and "cursor"
// their own types; anything else (the empty name too) none.
std::optional<kesh::AgentType> agent_type_from_name(std::string_view name);

// The agent type names this daemon advertises: only "pi".
std::vector<std::string> supported_agent_type_names();

// The message's model, trimmed; none when blank.
std::optional<std::string> session_message_model_override(const ::quorval::Message& message);

// The request's model id, trimmed; none when blank.
std::optional<std::string> runtime_start_initial_model_override(
    const ::quorval::RuntimeStartRequest& request);

// The backend session of the binding keyed exactly by the three values,
// when it is not empty (not trimmed).
std::optional<std::string> resolve_backend_session_id(const SessionStore& store, std::string_view session_id,
                                                      std::string_view workspace_id,
                                                      kesh::AgentType agent_type);

// The binding a thread fork of `parent_session_id` starts from: the binding
// keyed exactly by the three values (a non-empty workspace id only), even
// with an empty backend session; else the parent's binding of that agent
// type stored last whose backend session is not blank.
std::optional<SessionBinding> resolve_parent_binding_for_fork(const SessionStore& store,
                                                              std::string_view parent_session_id,
                                                              std::string_view workspace_id,
                                                              kesh::AgentType agent_type);

// The non-empty string at "/backend_session/fork_point/pi_leaf_id" of the
// metadata JSON, untrimmed; none for anything else, text that is not JSON
// included.
std::optional<std::string> parse_pi_leaf_from_metadata(std::string_view metadata);

}  // namespace keshd::daemon::server::runtime_lifecycle
