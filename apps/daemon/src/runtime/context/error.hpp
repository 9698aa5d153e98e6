#pragma once

// The refusals of the runtime context service. The runtime-context routes
// answer each with exactly its code, HTTP status and detail:
//
//   kind                        code                            status  detail
//   InvalidBackendSessionId     invalid_backend_session_id      422     backendSessionId is required
//   InvalidToken                invalid_runtime_context_token   401     Invalid or expired runtime context
//   token SessionContextUnavailable   session_context_unavailable     404     Unable to determine the Quorval
//   session
//                                                                       for this tool call
//   StaleHostGeneration         stale_host_generation           409     Host generation mismatch
//   CallerNotAnAgentHost        caller_not_an_agent_host        401     Only a process of an agent host keshd
//                                                                       spawned can draw the cloud access
//                                                                       token

#include <string_view>

namespace keshd::runtime::context {

enum class RuntimeContextErrorKind {
  InvalidBackendSessionId,
  InvalidToken,
  SessionContextUnavailable,
  StaleHostGeneration,
  CallerNotAnAgentHost,
};

struct RuntimeContextError {
  RuntimeContextErrorKind kind;

  std::string_view code() const;
  int status() const;
  std::string_view detail() const;

  bool operator==(const RuntimeContextError&) const = default;
};

}  // namespace keshd::runtime::context
