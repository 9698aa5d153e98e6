/*
 * Holds the shared state behind the service and answers two questions from it: does a token belong
 * to a generation, and does a process descend from a registered host. Registration calls fill the
 * tables under the exclusive lock, the proofs read them under the shared lock, and
 * clear_host_generation empties them for one generation. Results are copied out before the lock is
 * released, so no caller keeps a pointer into a table.
 */
#include "runtime/context/service.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "runtime/context/backend_kind.hpp"
#include "runtime/context/peer.hpp"
#include "runtime/context/registry.hpp"
#include "runtime/context/token_store.hpp"
#include "runtime/proc_tree.hpp"

namespace keshd::runtime::context {

// The tables have no locking of their own, so every access to a field below must hold this one
// lock: shared to read, exclusive to change.
struct RuntimeContextService::Inner {
  mutable std::shared_mutex lock;
  std::optional<std::string> base_url;
  std::optional<std::string> socket_path;
  RuntimeContextRegistry registry;
  GenerationTokenStore tokens;
  HostProcessRegistry hosts;
  // Keyed by generation id alone, unlike the other generation tables, which also take the backend
  // kind.
  std::unordered_map<std::string, std::string, SeededHash> worktrees;
};

namespace {

using text::is_blank;
using text::trim;

RuntimeContextError refusal(RuntimeContextErrorKind kind) {
  return RuntimeContextError{kind};
}

}  // namespace

RuntimeContextService::RuntimeContextService() : inner_(std::make_shared<Inner>()) {}

void RuntimeContextService::set_base_url(std::string_view url) {
  if (is_blank(url)) return;
  std::string_view cut = url;
  // Cuts every slash at the end, so "a//" becomes "a"; a text of slashes only passes the blank
  // check above and is stored as an empty string.
  while (cut.ends_with('/'))
    cut.remove_suffix(1);
  std::unique_lock guard(inner_->lock);
  inner_->base_url = std::string(cut);
}

std::optional<std::string> RuntimeContextService::base_url() const {
  std::shared_lock guard(inner_->lock);
  // The return value is copied before the guard is destroyed, so a concurrent set_base_url cannot
  // change it halfway through.
  return inner_->base_url;
}

void RuntimeContextService::set_socket_path(std::string_view path) {
  if (is_blank(path)) return;
  std::unique_lock guard(inner_->lock);
  inner_->socket_path = std::string(path);
}

std::optional<std::string> RuntimeContextService::socket_path() const {
  std::shared_lock guard(inner_->lock);
  return inner_->socket_path;
}

bool RuntimeContextService::has_socket() const {
  std::shared_lock guard(inner_->lock);
  return inner_->socket_path.has_value();
}

std::expected<void, std::string> RuntimeContextService::validate_managed_setup() const {
  std::shared_lock guard(inner_->lock);
  // Having a value is not enough, since set_base_url("/") stores an empty text; that counts as no
  // base URL here.
  if (inner_->base_url && !is_blank(*inner_->base_url)) return {};
  return std::unexpected("runtime context service has no loopback base URL; HTTP server must bind first");
}

std::expected<void, RuntimeContextError> RuntimeContextService::verify_token(
    std::string_view token, std::string_view backend_kind, std::string_view host_generation_id) const {
  // Decided before the token is looked at, so a blank generation id gives StaleHostGeneration even
  // with a bad token.
  if (is_blank(host_generation_id))
    return std::unexpected(refusal(RuntimeContextErrorKind::StaleHostGeneration));
  std::shared_lock guard(inner_->lock);
  return inner_->tokens.validate(token, trim(backend_kind), trim(host_generation_id));
}

std::expected<ResolveRuntimeContextResponse, RuntimeContextError> RuntimeContextService::resolve_with_token(
    std::string_view token, const ResolveRuntimeContextRequest& request) const {
  if (is_blank(request.backend_session_id)) {
    return std::unexpected(refusal(RuntimeContextErrorKind::InvalidBackendSessionId));
  }
  if (is_blank(request.host_generation_id)) {
    return std::unexpected(refusal(RuntimeContextErrorKind::StaleHostGeneration));
  }
  // Trimming lets " pi " match "pi", but registrations store their texts untrimmed: an id
  // registered with spaces around it is not found through this key. Building the strings before
  // locking keeps the allocations out of the locked section.
  const BackendSessionKey key{std::string(trim(request.backend_kind)),
                              std::string(trim(request.host_generation_id)),
                              std::string(trim(request.backend_session_id))};
  // One lock spans the token check and the binding lookup, so the generation cannot be cleared
  // between them, and the binding pointer stays valid until its texts are copied into the
  // response.
  std::shared_lock guard(inner_->lock);
  if (auto valid = inner_->tokens.validate(token, key.backend_kind, key.host_generation_id); !valid) {
    return std::unexpected(valid.error());
  }
  const RuntimeSessionBinding* binding = inner_->registry.find(key);
  if (binding == nullptr || is_blank(binding->quorval_session_id)) {
    return std::unexpected(refusal(RuntimeContextErrorKind::SessionContextUnavailable));
  }
  return ResolveRuntimeContextResponse{binding->quorval_session_id, binding->runtime_id};
}

std::optional<PeerHostMatch> RuntimeContextService::host_for_peer_pid(std::uint32_t pid) const {
  // The walk reads /proc and takes no lock.
  const std::vector<std::uint32_t> chain = proc_tree::ancestry(pid);
  std::shared_lock guard(inner_->lock);
  for (const std::uint32_t candidate : chain) {
    const RegisteredHost* host = inner_->hosts.find(candidate);
    if (host == nullptr) continue;
    // The pid may have been reused since the host was registered: only the
    // same start time makes it the same process.
    const auto now = proc_tree::process_info(candidate);
    // A stale entry is skipped rather than ending the search. With ancestry 900, 800, 700, where
    // 800 was registered with start time 50 but now shows 70, the loop goes on to 700 and can
    // still match there. A process that has exited gives no info and is skipped likewise.
    if (!now || now->start_time != host->process.start_time) continue;
    return PeerHostMatch{host->backend_kind, host->host_generation_id, candidate};
  }
  return std::nullopt;
}

std::expected<PeerHostMatch, RuntimeContextError> RuntimeContextService::host_for_socket_peer(
    int socket_fd) const {
  // Every failure below gives this same refusal, so the caller cannot tell a foreign user from a
  // missing host.
  const RuntimeContextError not_a_host = refusal(RuntimeContextErrorKind::CallerNotAnAgentHost);
  const auto pid = same_user_peer_pid(socket_fd);
  if (!pid) return std::unexpected(not_a_host);
  // No lock may be held at this call: host_for_peer_pid takes the shared lock itself, and a thread
  // must not lock a std::shared_mutex it already holds.
  auto match = host_for_peer_pid(*pid);
  if (!match) return std::unexpected(not_a_host);
  return std::move(*match);
}

std::optional<std::string> RuntimeContextService::worktree_of_generation(
    std::string_view host_generation_id) const {
  std::shared_lock guard(inner_->lock);
  // SeededHash does not declare itself transparent, so the lookup needs a real std::string rather
  // than the view.
  const auto found = inner_->worktrees.find(std::string(host_generation_id));
  if (found == inner_->worktrees.end()) return std::nullopt;
  return found->second;
}

void RuntimeContextService::register_attached_session(kesh::AgentType agent_type,
                                                      std::string_view host_generation_id,
                                                      std::string_view backend_session_id,
                                                      std::string_view quorval_session_id,
                                                      std::string_view runtime_id) {
  // runtime_id is left out of this check because a binding may carry a blank one; a blank session
  // id would only make resolve_with_token refuse later.
  if (is_blank(host_generation_id) || is_blank(backend_session_id) || is_blank(quorval_session_id)) return;
  BackendSessionKey key{std::string(backend_kind_text(agent_type)), std::string(host_generation_id),
                        std::string(backend_session_id)};
  RuntimeSessionBinding binding{std::string(quorval_session_id), std::string(runtime_id)};
  std::unique_lock guard(inner_->lock);
  inner_->registry.bind(std::move(key), std::move(binding));
}

void RuntimeContextService::unregister_backend_session(kesh::AgentType agent_type,
                                                       std::string_view host_generation_id,
                                                       std::string_view backend_session_id) {
  if (is_blank(host_generation_id) || is_blank(backend_session_id)) return;
  // Must be built exactly as in register_attached_session, untrimmed, because a key that differs
  // in one byte erases nothing and reports nothing.
  const BackendSessionKey key{std::string(backend_kind_text(agent_type)), std::string(host_generation_id),
                              std::string(backend_session_id)};
  std::unique_lock guard(inner_->lock);
  inner_->registry.unbind(key);
}

std::string RuntimeContextService::issue_generation_token(std::string_view host_generation_id) {
  // Exclusive even though a repeated call only reads: the first call for a generation inserts its
  // token, and two threads must not both mint one.
  std::unique_lock guard(inner_->lock);
  return inner_->tokens.issue(kPiBackendKind, host_generation_id);
}

void RuntimeContextService::record_generation_worktree(std::string_view host_generation_id,
                                                       std::string_view worktree) {
  if (is_blank(host_generation_id) || is_blank(worktree)) return;
  std::unique_lock guard(inner_->lock);
  inner_->worktrees.insert_or_assign(std::string(host_generation_id), std::string(worktree));
}

void RuntimeContextService::register_host_process(std::uint32_t pid, std::string_view host_generation_id,
                                                  std::uint64_t start_time) {
  if (is_blank(host_generation_id)) return;
  std::unique_lock guard(inner_->lock);
  // start_time is later compared for plain equality in host_for_peer_pid, so a value in another
  // unit would keep this host from ever matching.
  inner_->hosts.add(std::string(kPiBackendKind), std::string(host_generation_id),
                    HostProcess{pid, start_time});
}

void RuntimeContextService::clear_host_generation(std::string_view host_generation_id) {
  if (is_blank(host_generation_id)) return;
  // One exclusive lock covers all four removals, so no reader sees a generation half cleared, such
  // as one whose token is gone while its host still passes the ancestry proof. Each removal
  // ignores a missing entry, so clearing twice does no harm.
  std::unique_lock guard(inner_->lock);
  inner_->registry.clear_generation(kPiBackendKind, host_generation_id);
  inner_->tokens.remove(kPiBackendKind, host_generation_id);
  inner_->hosts.revoke_generation(kPiBackendKind, host_generation_id);
  inner_->worktrees.erase(std::string(host_generation_id));
}

}  // namespace keshd::runtime::context
