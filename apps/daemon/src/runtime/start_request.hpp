#pragma once

// What the runtime manager's starts are given. A start attaches one agent
// session for one session in one workspace; the session id becomes the
// runtime id. Blank texts count as absent.

#include <filesystem>
#include <optional>
#include <string>

#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "runtime/execution_context.hpp"

namespace keshd::runtime {

struct RuntimeStart {
  ExecutionContext context;
  // Required; the runtime id.
  std::string session_id;
  std::string workspace_id;
  kesh::AgentType agent_type = kesh::AgentType::AGENT_TYPE_PI;
  // Delivered as the first prompt once attached; may be empty.
  std::string initial_prompt;
  // "<provider>/<model id>".
  std::optional<std::string> model;
  // The backend session to resume; none starts a new one.
  std::optional<std::string> resume_backend_session_id;
};

// A chat gateway's start: it reuses the live attachment of its cloud session
// when there is one.
struct GatewaySessionStart {
  std::string logical_session_id;
  // Required; the runtime id.
  std::optional<std::string> cloud_session_id;
  // Where the agent works; without one, a fresh scratch directory.
  std::optional<std::filesystem::path> worktree;
  ExecutionContext context;
  std::string workspace_id;
  // The initial model, as resolve_initial_model composes it.
  std::optional<std::string> model;
};

// The runtime that serves a chat session.
struct GatewaySession {
  std::string session_id;
  std::string acp_session_id;
  bool operator==(const GatewaySession&) const = default;
};

}  // namespace keshd::runtime
