#pragma once

// The result of a runtime start: the runtime that now serves the session
// (StartRuntimeOutcome), or one structured error (StartRuntimeError) naming
// what went wrong in an upper-case code, a message for people and the
// lower-case phase of the start that failed. Both are plain values; nothing
// here logs.

#include <expected>
#include <string>
#include <string_view>

namespace keshd::daemon::server::runtime_lifecycle {

// The phases a start can fail in.
namespace phase {
inline constexpr std::string_view kValidation = "validation";
inline constexpr std::string_view kSessionLookup = "session_lookup";
inline constexpr std::string_view kSessionSubscribe = "session_subscribe";
inline constexpr std::string_view kEnvSetup = "env_setup";
inline constexpr std::string_view kThreadFork = "thread_fork";
inline constexpr std::string_view kSkillsRefresh = "skills_refresh";
inline constexpr std::string_view kSpawningProcess = "spawning_process";
inline constexpr std::string_view kBindingResume = "binding_resume";
}  // namespace phase

// The codes a start can fail with.
namespace code {
inline constexpr std::string_view kWorkspaceNotFound = "WORKSPACE_NOT_FOUND";
inline constexpr std::string_view kWorkspacePathUnavailable = "WORKSPACE_PATH_UNAVAILABLE";
inline constexpr std::string_view kSessionLookupFailed = "SESSION_LOOKUP_FAILED";
inline constexpr std::string_view kSessionSubscribeFailed = "SESSION_SUBSCRIBE_FAILED";
inline constexpr std::string_view kEnvAssembleFailed = "ENV_ASSEMBLE_FAILED";
inline constexpr std::string_view kParentRuntimeNeverAttached = "PARENT_RUNTIME_NEVER_ATTACHED";
inline constexpr std::string_view kThreadForkAnchorMissing = "THREAD_FORK_ANCHOR_MISSING";
inline constexpr std::string_view kThreadForkFailed = "THREAD_FORK_FAILED";
inline constexpr std::string_view kSkillsRefreshFailed = "SKILLS_REFRESH_FAILED";
inline constexpr std::string_view kSpawnFailed = "SPAWN_FAILED";
inline constexpr std::string_view kBackendSessionNotResumable = "BACKEND_SESSION_NOT_RESUMABLE";
}  // namespace code

struct StartRuntimeError {
  std::string code;
  std::string message;
  std::string phase;

  // Code, message and phase in that order. The message is taken by value:
  // a borrowed text is copied, a formatted one is moved in.
  static StartRuntimeError make(std::string_view code, std::string message, std::string_view phase);

  bool operator==(const StartRuntimeError&) const = default;
};

struct StartRuntimeOutcome {
  // The spawn key by which the runtime manager knows the runtime.
  std::string runtime_id;
  // The session the start was asked for; empty when it named none.
  std::string session_id;

  bool operator==(const StartRuntimeOutcome&) const = default;
};

using StartRuntimeResult = std::expected<StartRuntimeOutcome, StartRuntimeError>;

}  // namespace keshd::daemon::server::runtime_lifecycle
