#pragma once

// AgentBackend: everything the runtime side asks of the agent engine goes
// through this interface (attach a session, prewarm a host, list models,
// fork a thread, pass a provider login, drop stale hosts, shut down). The
// daemon builds one backend and the runtime manager owns it, behind an
// asynchronous lock (SharedAgentBackend): every operation runs under that
// lock, one at a time, and its result is awaited while the lock is held.
//
// Calling order: attach_context_service once the runtime context service
// exists and before the first host starts; any other operation at any time;
// shutdown_for_exit last.
//
// Errors are KeshError values: the backend's own failures are its Agent
// kind; failures of the layers underneath pass through unchanged. The
// prewarm operations and shutdown_for_exit cannot fail to the caller; the
// invalidations report counts for the caller to log. Arguments of the
// asynchronous operations are taken by value: they must outlive no call.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/runtime_env/env_map.hpp"
#include "runtime/backend/command.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::runtime::context {
class RuntimeContextService;  // runtime/context/service.hpp
}

namespace keshd::runtime::backend {

using JsonValue = nlohmann::ordered_json;
using SpawnEnv = quorval::runtime_env::EnvMap;

template <class T>
using Pending = boost::asio::awaitable<std::expected<T, KeshError>>;

// What a successful attach reports about the session.
struct AcpStartupMetadata {
  std::vector<kesh::ModelInfo> models;
  // "pi:" followed by the absolute path of the session file.
  std::string acp_session_id;
  // The host process generation the session lives in ("pi-<uuid>").
  std::string host_generation_id;
  // "<provider>/<model id>" the session runs with, when known.
  std::optional<std::string> current_model;
};

struct AttachedSession {
  // A copy of the one sending end of the backend's command loop.
  CommandSender commands;
  AcpStartupMetadata metadata;
};

// A new agent session branching from a parent session at a leaf entry.
struct ForkSpec {
  // "pi:" followed by the parent's session file path.
  std::string parent_acp_session_id;
  // Carried from the parent's stored binding; the pi backend does not read them.
  std::string parent_session_id;
  std::string root_message_id;
  std::string working_dir;
  std::string env_fingerprint;
  // The parent transcript's leaf entry the branch starts from.
  std::optional<std::string> fork_leaf_id;
  IsolationDomainKey isolation;
  SpawnEnv spawn_env;
  bool force_env_override = false;
};

// The arguments of attach_session, in their fixed order.
struct AttachRequest {
  kesh::AgentType agent_type = kesh::AgentType::AGENT_TYPE_PI;
  AgentLaunchConfig launch_config;
  IsolationDomainKey isolation;
  std::string env_fingerprint;
  SpawnEnv spawn_env;
  bool force_env_override = false;
  // The backend makes it canonical.
  std::string working_dir;
  // The session to resume; none starts a new one.
  std::optional<std::string> resume_acp_session_id;
  // "<provider>/<model id>".
  std::optional<std::string> requested_model;
  // Tried in order after the requested model.
  std::vector<std::string> model_candidates;
  // For agent types that take their first prompt at attach; empty for pi.
  std::string initial_prompt;
  // Where the session's events go.
  events::EventSender events;
  bool full_access = false;
  bool resume_only = false;
  // The daemon-side session id.
  std::string session_id;
};

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;

  // Attaches one agent session to a host, creating or resuming it, and
  // starts delivering its events.
  virtual Pending<AttachedSession> attach_session(AttachRequest request) = 0;
  // Warms the backend up in general.
  virtual boost::asio::awaitable<void> prewarm() = 0;
  // Warms a host from an environment alone, without an isolation domain.
  virtual boost::asio::awaitable<void> prewarm_with_env(SpawnEnv spawn_env, bool force_env_override,
                                                        std::optional<std::string> worktree) = 0;
  // Starts (or reuses) the host that the workspace's sessions will use.
  virtual boost::asio::awaitable<void> prewarm_workspace(IsolationDomainKey isolation,
                                                         std::string env_fingerprint, SpawnEnv spawn_env,
                                                         bool force_env_override,
                                                         std::filesystem::path worktree) = 0;
  // Replaces the hosts of these agent types: idle ones now, busy ones once
  // their turn ends. The number of hosts stopped.
  virtual std::size_t evict_agent_types(std::span<const kesh::AgentType> agent_types) = 0;
  // Stops the hosts of one isolation domain; true when one was stopped.
  virtual bool invalidate_workspace_host(const IsolationDomainKey& isolation) = 0;
  // As evict_agent_types, for every host.
  virtual std::size_t invalidate_all_workspace_hosts() = 0;
  // Stops every host without an attached session.
  virtual std::size_t invalidate_unattached_workspace_hosts() = 0;
  // Stops every host because the daemon exits.
  virtual boost::asio::awaitable<void> shutdown_for_exit() = 0;
  // Live host processes.
  virtual std::size_t host_count() const = 0;
  // The models the agent offers, asked of any live host, else of a catalog
  // host for the directory.
  virtual Pending<std::vector<kesh::ModelInfo>> model_catalog(std::filesystem::path working_dir) = 0;
  // The models under one workspace's exact environment.
  virtual Pending<std::vector<kesh::ModelInfo>> model_catalog_for_context(std::filesystem::path working_dir,
                                                                          IsolationDomainKey isolation,
                                                                          std::string env_fingerprint,
                                                                          SpawnEnv spawn_env) = 0;
  // Passes one provider-authentication command to a host; its answer.
  virtual Pending<JsonValue> pi_auth_request(std::filesystem::path working_dir, JsonValue request) = 0;
  // The service whose address and per-host tokens every host is given.
  virtual void attach_context_service(std::shared_ptr<context::RuntimeContextService> service) = 0;
  // A new session branching from the parent; its acp session id.
  virtual Pending<std::string> fork_session_at(ForkSpec spec) = 0;
  // The leaf entry the session's last completed turn ended at, when known.
  virtual std::optional<std::string> completed_turn_leaf_id(std::string_view acp_session_id) const = 0;
};

}  // namespace keshd::runtime::backend
