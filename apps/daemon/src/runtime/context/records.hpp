#pragma once

// The records of the runtime context service: who a backend session serves,
// which host processes the pool started, and the request and answer of the
// resolve call (JSON, camelCase keys; the session-prompt and session-attach
// bodies carry the same three request keys beside their own).

#include <cstdint>
#include <string>

#include "quorval/records/describe.hpp"

namespace keshd::runtime::context {

// A backend session of one host generation; equal when all three texts are
// equal byte for byte.
struct BackendSessionKey {
  std::string backend_kind;        // "pi"
  std::string host_generation_id;  // "pi-" and a UUID
  std::string backend_session_id;  // the coding agent's own session id in that host

  bool operator==(const BackendSessionKey&) const = default;
};

// What a backend session serves.
struct RuntimeSessionBinding {
  std::string quorval_session_id;
  std::string runtime_id;  // may be blank

  bool operator==(const RuntimeSessionBinding&) const = default;
};

// A host process the pool started.
struct HostProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // as the process-tree reader gives it

  bool operator==(const HostProcess&) const = default;
};

// The answer of the ancestry proof.
struct PeerHostMatch {
  std::string backend_kind;
  std::string host_generation_id;
  std::uint32_t host_pid = 0;  // the registered host found among the caller's ancestors

  bool operator==(const PeerHostMatch&) const = default;
};

// All three keys are required strings; other keys are ignored.
struct ResolveRuntimeContextRequest {
  std::string backend_session_id;
  std::string host_generation_id;
  std::string backend_kind;

  bool operator==(const ResolveRuntimeContextRequest&) const = default;

  static constexpr auto describe() {
    using R = ResolveRuntimeContextRequest;
    namespace rec = quorval::records;
    return rec::record("ResolveRuntimeContextRequest", rec::field("backendSessionId", &R::backend_session_id),
                       rec::field("hostGenerationId", &R::host_generation_id),
                       rec::field("backendKind", &R::backend_kind));
  }
};

struct ResolveRuntimeContextResponse {
  std::string quorval_session_id;
  std::string runtime_id;

  bool operator==(const ResolveRuntimeContextResponse&) const = default;

  static constexpr auto describe() {
    using R = ResolveRuntimeContextResponse;
    namespace rec = quorval::records;
    return rec::record("ResolveRuntimeContextResponse",
                       rec::field("quorvalSessionId", &R::quorval_session_id),
                       rec::field("runtimeId", &R::runtime_id));
  }
};

}  // namespace keshd::runtime::context
