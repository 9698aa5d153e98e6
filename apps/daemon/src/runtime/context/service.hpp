#pragma once

// The runtime context service: who the agent processes calling back into the
// daemon are. A cheap-to-copy handle; every copy shares one state behind one
// reader-writer lock, held only for map operations. Nothing is stored on
// disk: a restart forgets every token, binding and host.
//
// Two proofs of identity:
//  - the generation token: every host generation (one spawn of an agent
//    host) gets a bearer token, handed to the host in its environment with
//    its generation id and backend kind. Session-scoped calls (resolve,
//    session prompt, session attach, caller check) present it.
//  - process ancestry, on the runtime-context socket: the kernel names the
//    peer; its ancestry must reach a host process the pool registered whose
//    start time still matches (a reused pid is never taken for the host).
//    Only this proof releases the daemon's cloud access token and the
//    socket's app operations.
//
// Checks of resolve_with_token, in order:
//   blank backendSessionId            -> InvalidBackendSessionId (422), even with a bad token
//   blank hostGenerationId            -> StaleHostGeneration (409)
//   token not issued to exactly (trimmed backendKind, trimmed hostGenerationId)
//                                     -> InvalidToken (401)
//   no binding, or a blank session id -> SessionContextUnavailable (404)
//
// Blank arguments make every setter and registration do nothing. The service
// never logs, and never shows a token.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "runtime/context/error.hpp"
#include "runtime/context/records.hpp"

namespace keshd::runtime::context {

class RuntimeContextService {
 public:
  // Empty maps, neither base URL nor socket path.
  RuntimeContextService();

  // The loopback base URL of the routes, every trailing "/" cut; a blank
  // text keeps the earlier value.
  void set_base_url(std::string_view url);
  std::optional<std::string> base_url() const;
  // The path of runtime-context.sock as given; a blank text keeps the
  // earlier value.
  void set_socket_path(std::string_view path);
  std::optional<std::string> socket_path() const;
  bool has_socket() const;
  // Fails with "runtime context service has no loopback base URL; HTTP
  // server must bind first" until a base URL is stored.
  std::expected<void, std::string> validate_managed_setup() const;

  // --- the token proof
  // StaleHostGeneration for a blank generation id; else the token check
  // with the trimmed kind and generation id.
  std::expected<void, RuntimeContextError> verify_token(std::string_view token, std::string_view backend_kind,
                                                        std::string_view host_generation_id) const;
  std::expected<ResolveRuntimeContextResponse, RuntimeContextError> resolve_with_token(
      std::string_view token, const ResolveRuntimeContextRequest& request) const;

  // --- the ancestry proof
  // The registered host closest to `pid` in its ancestry (the process itself
  // first) whose start time still matches; none otherwise.
  std::optional<PeerHostMatch> host_for_peer_pid(std::uint32_t pid) const;
  // The same for the peer of a connected Unix socket, which must run as this
  // process's user: CallerNotAnAgentHost for any other user, for a peer the
  // kernel does not name, and when no host is found.
  std::expected<PeerHostMatch, RuntimeContextError> host_for_socket_peer(int socket_fd) const;

  // The worktree recorded for the generation id (exact match).
  std::optional<std::string> worktree_of_generation(std::string_view host_generation_id) const;

  // --- sessions, from the runtime manager. Texts are stored as given; the
  // runtime id may be blank.
  void register_attached_session(kesh::AgentType agent_type, std::string_view host_generation_id,
                                 std::string_view backend_session_id, std::string_view quorval_session_id,
                                 std::string_view runtime_id);
  void unregister_backend_session(kesh::AgentType agent_type, std::string_view host_generation_id,
                                  std::string_view backend_session_id);

  // --- generations, from the host pool (kind "pi")
  // The generation's token, issued before its host starts; the same token
  // on every later call.
  std::string issue_generation_token(std::string_view host_generation_id);
  void record_generation_worktree(std::string_view host_generation_id, std::string_view worktree);
  // `start_time` as proc_tree::process_info gives it for the pid.
  void register_host_process(std::uint32_t pid, std::string_view host_generation_id,
                             std::uint64_t start_time);
  // Forgets the generation's bindings, token, hosts and worktree.
  void clear_host_generation(std::string_view host_generation_id);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace keshd::runtime::context
