#pragma once

// PiRpcBackend: the agent backend that runs the coding agent "pi" in
// Node.js hosts kept by the process pool and drives every session through
// one command loop. The first attach creates the 64-command channel and
// starts the command loop and the idle-host reaper, exactly once per
// backend; the reaper holds the shared state only weakly, so it ends once
// the backend is gone.
//
// A fork's parent must be a session file inside the worktree's session
// directory: the parent id comes from stored bindings.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "runtime/backend/agent_backend.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

// What a provider-authentication request asks besides its answer.
struct AuthRequestPlan {
  // "auth_login_start" with a string "loginId".
  std::optional<std::string> login_id;
  // Whether other hosts reload credentials afterwards, and for which
  // provider (none: every provider).
  bool refresh = false;
  std::optional<std::string> refresh_provider;

  bool operator==(const AuthRequestPlan&) const = default;
};
AuthRequestPlan plan_auth_request(const backend::JsonValue& request);

struct PiBackendOptions {
  Layout layout;
  // The configured cloud, whose attachment URLs may resolve to private addresses.
  std::optional<std::string> cloud_base_url;
};

class PiRpcBackend final : public backend::AgentBackend {
 public:
  PiRpcBackend(boost::asio::any_io_executor executor, PiBackendOptions options);
  ~PiRpcBackend() override;

  backend::Pending<backend::AttachedSession> attach_session(backend::AttachRequest request) override;
  boost::asio::awaitable<void> prewarm() override;
  boost::asio::awaitable<void> prewarm_with_env(backend::SpawnEnv spawn_env, bool force_env_override,
                                                std::optional<std::string> worktree) override;
  boost::asio::awaitable<void> prewarm_workspace(IsolationDomainKey isolation, std::string env_fingerprint,
                                                 backend::SpawnEnv spawn_env, bool force_env_override,
                                                 std::filesystem::path worktree) override;
  std::size_t evict_agent_types(std::span<const kesh::AgentType> agent_types) override;
  bool invalidate_workspace_host(const IsolationDomainKey& isolation) override;
  std::size_t invalidate_all_workspace_hosts() override;
  std::size_t invalidate_unattached_workspace_hosts() override;
  boost::asio::awaitable<void> shutdown_for_exit() override;
  std::size_t host_count() const override;
  backend::Pending<std::vector<kesh::ModelInfo>> model_catalog(std::filesystem::path working_dir) override;
  backend::Pending<std::vector<kesh::ModelInfo>> model_catalog_for_context(
      std::filesystem::path working_dir, IsolationDomainKey isolation, std::string env_fingerprint,
      backend::SpawnEnv spawn_env) override;
  backend::Pending<backend::JsonValue> pi_auth_request(std::filesystem::path working_dir,
                                                       backend::JsonValue request) override;
  void attach_context_service(std::shared_ptr<context::RuntimeContextService> service) override;
  backend::Pending<std::string> fork_session_at(backend::ForkSpec spec) override;
  std::optional<std::string> completed_turn_leaf_id(std::string_view acp_session_id) const override;

  // The backend's shared state (tests insert hosts into its pool).
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  // The command sender, creating the channel and starting the loop and the
  // reaper on first use.
  backend::CommandSender command_sender();

  std::shared_ptr<Shared> shared_;
  Layout layout_;
  std::mutex sender_mutex_;
  std::optional<backend::CommandSender> sender_;
};

std::unique_ptr<backend::AgentBackend> create_backend(boost::asio::any_io_executor executor,
                                                      PiBackendOptions options);

}  // namespace keshd::runtime::pi_rpc
