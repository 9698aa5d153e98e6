/*
 * Turns a runtime context error's kind into the three parts of an HTTP answer: a machine-readable
 * code, a status and a readable message. Each method switches on the same kind independently, so a
 * new kind needs a case in all three. One left out would be reported as an invalid token.
 */
#include "runtime/context/error.hpp"

namespace keshd::runtime::context {

std::string_view RuntimeContextError::code() const {
  switch (kind) {
    case RuntimeContextErrorKind::InvalidBackendSessionId:
      return "invalid_backend_session_id";
    case RuntimeContextErrorKind::InvalidToken:
      return "invalid_runtime_context_token";
    case RuntimeContextErrorKind::SessionContextUnavailable:
      return "session_context_unavailable";
    case RuntimeContextErrorKind::StaleHostGeneration:
      return "stale_host_generation";
    case RuntimeContextErrorKind::CallerNotAnAgentHost:
      return "caller_not_an_agent_host";
  }
  // Reached only by a kind outside the enumeration; status() and detail() fall back to their
  // InvalidToken values too, so the answer stays consistent.
  return "invalid_runtime_context_token";
}

int RuntimeContextError::status() const {
  switch (kind) {
    case RuntimeContextErrorKind::InvalidBackendSessionId:
      return 422;
    // These two share 401, so a client must read the code to tell them apart.
    case RuntimeContextErrorKind::InvalidToken:
    case RuntimeContextErrorKind::CallerNotAnAgentHost:
      return 401;
    case RuntimeContextErrorKind::SessionContextUnavailable:
      return 404;
    case RuntimeContextErrorKind::StaleHostGeneration:
      return 409;
  }
  return 401;
}

std::string_view RuntimeContextError::detail() const {
  switch (kind) {
    case RuntimeContextErrorKind::InvalidBackendSessionId:
      return "backendSessionId is required";
    case RuntimeContextErrorKind::InvalidToken:
      return "Invalid or expired runtime context token";
    case RuntimeContextErrorKind::SessionContextUnavailable:
      return "Unable to determine the Quorval session for this tool call";
    case RuntimeContextErrorKind::StaleHostGeneration:
      return "Host generation mismatch";
    case RuntimeContextErrorKind::CallerNotAnAgentHost:
      return "Only a process of an agent host keshd spawned can draw the cloud access token";
  }
  return "Invalid or expired runtime context token";
}

}  // namespace keshd::runtime::context
