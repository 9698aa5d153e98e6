/*
 * Serves the runtime's agent backend calls from a pool of agent processes. Calls that need a host
 * build a key from environment fingerprint, canonical worktree and isolation domain, let the pool
 * supply the host, and send it one request. Sessions share a single command channel, whose loops
 * start with the first sender. The pool and the route table live in Shared, which the command loop
 * co-owns, and the eviction calls consult those routes to decide which hosts to spare.
 */
#include "runtime/pi_rpc/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "runtime/pi_rpc/attach.hpp"
#include "runtime/pi_rpc/command_loop.hpp"
#include "runtime/pi_rpc/effective_mcp.hpp"
#include "runtime/pi_rpc/events/login_records.hpp"
#include "runtime/pi_rpc/login/registry.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/reaper.hpp"
#include "runtime/pi_rpc/responses.hpp"
#include "runtime/pi_rpc/routes.hpp"
#include "runtime/pi_rpc/session_paths.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using backend::Pending;
using Host = std::shared_ptr<process::PiProcess>;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Catalog and login hosts run without session bindings, so their keys use the fingerprint of an
// empty binding set.
std::string empty_env_fingerprint() {
  return quorval::runtime_env::resolved_env::fingerprint_bindings({});
}

// Catalog and authentication hosts: a domain of their own per worktree.
IsolationDomainKey named_domain(std::string_view prefix, const std::string& worktree) {
  // The prefix separates the uses: "pi-catalog:" and "pi-auth:" followed by the same worktree hash
  // are two domains, so the two kinds of host have different pool keys.
  return IsolationDomainKey::workspace(std::string(prefix) + process::worktree_hash(fs::path(worktree)));
}

Json type_only(std::string_view type) {
  Json command = Json::object();
  command["type"] = std::string(type);
  return command;
}

}  // namespace

// Reads from the request what has to happen around it: a login id to register before sending, or a
// refresh to broadcast after success. Input that is not an object, or has no known type, yields
// the plan unchanged, and the request is still sent as it is.
AuthRequestPlan plan_auth_request(const backend::JsonValue& request) {
  AuthRequestPlan plan;
  if (!request.is_object()) return plan;
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return plan;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "auth_login_start") {
    if (const auto login = request.find("loginId"); login != request.end() && login->is_string())
      plan.login_id = login->get<std::string>();
  } else if (kind == "auth_logout" || kind == "auth_refresh") {
    plan.refresh = true;
    // A missing, blank or non-string provider still refreshes, only without naming one:
    // "auth_logout" with "providerId": " " broadcasts an empty payload.
    if (const auto provider = request.find("providerId");
        provider != request.end() && provider->is_string() &&
        !text::is_blank(provider->get_ref<const std::string&>()))
      plan.refresh_provider = provider->get<std::string>();
  } else if (kind == "auth_models_put" || kind == "auth_models_delete") {
    // Changes to the models refresh without a provider, even if the request names one.
    plan.refresh = true;
  }
  return plan;
}

// Both shared_ and layout_ read options.layout, so it is passed on without a move; the base URL
// has one reader and can be moved.
PiRpcBackend::PiRpcBackend(asio::any_io_executor executor, PiBackendOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), options.layout)), layout_(options.layout) {
  shared_->cloud_base_url = std::move(options.cloud_base_url);
}

PiRpcBackend::~PiRpcBackend() = default;

// Starts the command loop and the idle reaper on the first call and hands out copies of one sender
// afterwards. The mutex makes the check and the start a single step, so two first callers cannot
// start two pairs of loops.
backend::CommandSender PiRpcBackend::command_sender() {
  std::lock_guard lock(sender_mutex_);
  if (!sender_) {
    auto [sender, receiver] = backend::command_channel();
    asio::co_spawn(shared_->executor, command_loop(shared_, std::move(receiver)), asio::detached);
    // The reaper gets a weak pointer, so by itself it does not keep Shared alive, unlike the
    // command loop, which holds a shared one.
    asio::co_spawn(shared_->executor, reap_idle_hosts_loop(std::weak_ptr<Shared>(shared_)), asio::detached);
    sender_ = std::move(sender);
  }
  return *sender_;
}

// GCC 12 inlines Asio's frame allocation into this coroutine and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Pending<backend::AttachedSession> PiRpcBackend::attach_session(backend::AttachRequest request) {
  // Taken before the attach, so the loop that consumes commands has been spawned by the time a
  // session exists to receive them.
  backend::CommandSender commands = command_sender();
  std::expected<backend::AcpStartupMetadata, std::string> attached =
      co_await attach(shared_, layout_, std::move(request));
  if (!attached) co_return std::unexpected(KeshError::agent(std::move(attached.error())));
  co_return backend::AttachedSession{.commands = std::move(commands), .metadata = std::move(*attached)};
}
#pragma GCC diagnostic pop

// Starts nothing: a host needs a worktree for its pool key, and this call has none.
asio::awaitable<void> PiRpcBackend::prewarm() {
  co_return;
}

// Starts no host either, since the key would lack its isolation domain. A named worktree is logged
// as skipped; a missing or empty one passes silently.
asio::awaitable<void> PiRpcBackend::prewarm_with_env(backend::SpawnEnv, bool,
                                                     std::optional<std::string> worktree) {
  if (worktree && !worktree->empty())
    log::debug(kLogTarget, "pi prewarm without isolation domain skipped", {{"worktree", *worktree}});
  co_return;
}

asio::awaitable<void> PiRpcBackend::prewarm_workspace(IsolationDomainKey isolation,
                                                      std::string env_fingerprint,
                                                      backend::SpawnEnv spawn_env, bool force_env_override,
                                                      fs::path worktree) {
  const std::string dir = canonical_dir(worktree);
  // Built from the same three parts as the key in attach, so an attach with equal values asks the
  // pool for this very host.
  const process::PoolKey key{
      .env_fingerprint = std::move(env_fingerprint), .worktree = dir, .domain = std::move(isolation)};
  process::SpawnEnv env{.mcp_servers = effective_mcp_servers(layout_, dir),
                        .extra = std::move(spawn_env),
                        .force_env_override = force_env_override};
  if (auto host = shared_->pool.ensure_with_env(*shared_, key, std::move(env)); host)
    log::info(kLogTarget, "pi prewarmed", {{"worktree", dir}});
  else
    log::warn(kLogTarget, "pi prewarm failed", {{"worktree", dir}, {"error", host.error().message()}});
  co_return;
}

// Acts only when the list contains the pi type, and returns 0 for a list that is empty or names
// other agents. The busy keys are passed along so that hosts in the middle of work are spared.
std::size_t PiRpcBackend::evict_agent_types(std::span<const kesh::AgentType> agent_types) {
  bool pi = false;
  for (const kesh::AgentType type : agent_types)
    pi = pi || type == kesh::AgentType::AGENT_TYPE_PI;
  if (!pi) return 0;
  return shared_->pool.refresh_sparing(busy_pool_keys(*shared_));
}

bool PiRpcBackend::invalidate_workspace_host(const IsolationDomainKey& isolation) {
  // Reduces the pool's count to yes or no: 0 killed gives false, 2 killed gives true.
  return shared_->pool.kill_domain(isolation) > 0;
}

std::size_t PiRpcBackend::invalidate_all_workspace_hosts() {
  return shared_->pool.refresh_sparing(busy_pool_keys(*shared_));
}

std::size_t PiRpcBackend::invalidate_unattached_workspace_hosts() {
  // Spares by attachment, not by activity: a host with an attached session is kept even while it
  // is idle, unlike in the two refresh calls above.
  const std::size_t killed = shared_->pool.kill_except(attached_pool_keys(*shared_));
  if (killed != 0)
    log::info(kLogTarget, "evicted unattached pi hosts after provider.team reconcile",
              {{"killed", std::to_string(killed)}});
  return killed;
}

// The kill happens when the returned awaitable is awaited, not when this function is called,
// because an Asio coroutine starts suspended.
asio::awaitable<void> PiRpcBackend::shutdown_for_exit() {
  shared_->pool.kill_all();
  co_return;
}

std::size_t PiRpcBackend::host_count() const {
  return shared_->pool.live_count();
}

Pending<std::vector<kesh::ModelInfo>> PiRpcBackend::model_catalog(fs::path working_dir) {
  // Any running host will do, even one for another worktree; a catalog host is started only when
  // there is none. The shared pointer keeps the chosen host object alive across the request.
  Host host = shared_->pool.any_live();
  if (!host) {
    const std::string dir = canonical_dir(working_dir);
    const process::PoolKey key{.env_fingerprint = empty_env_fingerprint(),
                               .worktree = dir,
                               .domain = named_domain("pi-catalog:", dir)};
    std::expected<Host, KeshError> ensured = shared_->pool.ensure(*shared_, key);
    if (!ensured) co_return std::unexpected(ensured.error());
    host = std::move(*ensured);
  }
  std::expected<Json, KeshError> answer = co_await host->client()->request(type_only("get_available_models"));
  if (!answer) co_return std::unexpected(answer.error());
  co_return models_from_response(*answer);
}

// Unlike model_catalog, this does not settle for any running host: the caller's fingerprint,
// domain and environment select it, so the answer reflects that context.
Pending<std::vector<kesh::ModelInfo>> PiRpcBackend::model_catalog_for_context(fs::path working_dir,
                                                                              IsolationDomainKey isolation,
                                                                              std::string env_fingerprint,
                                                                              backend::SpawnEnv spawn_env) {
  const std::string dir = canonical_dir(working_dir);
  const process::PoolKey key{
      .env_fingerprint = std::move(env_fingerprint), .worktree = dir, .domain = std::move(isolation)};
  process::SpawnEnv env{.mcp_servers = effective_mcp_servers(layout_, dir), .extra = std::move(spawn_env)};
  std::expected<Host, KeshError> host = shared_->pool.ensure_for_catalog(*shared_, key, std::move(env));
  if (!host) co_return std::unexpected(host.error());
  std::expected<Json, KeshError> answer =
      co_await (*host)->client()->request(type_only("get_available_models"));
  if (!answer) co_return std::unexpected(answer.error());
  co_return models_from_response(*answer);
}

// Sends an authentication request to the worktree's own login host and returns the "data" member
// of the answer. The plan is read first, because the request is moved into the client afterwards.
Pending<backend::JsonValue> PiRpcBackend::pi_auth_request(fs::path working_dir, backend::JsonValue request) {
  const std::string dir = canonical_dir(working_dir);
  const process::PoolKey key{
      .env_fingerprint = empty_env_fingerprint(), .worktree = dir, .domain = named_domain("pi-auth:", dir)};
  std::expected<Host, KeshError> host = shared_->pool.ensure(*shared_, key);
  if (!host) co_return std::unexpected(host.error());
  const AuthRequestPlan plan = plan_auth_request(request);
  const std::shared_ptr<PiClient> client = (*host)->client();
  // The login's records are taken only from the host that runs it.
  if (plan.login_id) login::registry().attach_client(*plan.login_id, client);
  std::expected<Json, KeshError> answer = co_await client->request(std::move(request));
  if (!answer) {
    // Undoes the registration made above. On success it stays in place, since the login can go on
    // producing records after this answer.
    if (plan.login_id) login::registry().unregister(*plan.login_id);
    co_return std::unexpected(answer.error());
  }
  // Stays a JSON null when the answer has no "data" member; that still counts as success.
  backend::JsonValue data;
  if (answer->is_object() && answer->contains("data")) data = (*answer)["data"];
  if (plan.refresh) {
    Json payload = Json::object();
    if (plan.refresh_provider) payload["providerId"] = *plan.refresh_provider;
    // Broadcast only after the host accepted the change. The client that carried out the request
    // is passed along with the payload.
    events::broadcast_auth_refresh(shared_, client, payload);
  }
  co_return data;
}

void PiRpcBackend::attach_context_service(std::shared_ptr<context::RuntimeContextService> service) {
  shared_->pool.attach_context_service(std::move(service));
}

// Forks a stored session at a given leaf and returns the new session's id. The parent id, the leaf
// and the path are checked before the pool is asked, so bad input starts no process. The spec is
// held by value in the coroutine frame, which keeps the parent reference valid across the await.
Pending<std::string> PiRpcBackend::fork_session_at(backend::ForkSpec spec) {
  const std::string& parent = spec.parent_acp_session_id;
  if (parent.size() <= 3 || !parent.starts_with("pi:"))
    co_return std::unexpected(KeshError::agent("invalid pi parent acp session id: " + parent));
  if (!spec.fork_leaf_id || spec.fork_leaf_id->empty())
    co_return std::unexpected(
        KeshError::agent("pi thread fork requires fork_leaf_id (anchor agent_end.leafId)"));
  const std::string dir = canonical_dir(spec.working_dir);
  const std::string parent_path = parent.substr(3);
  // The same directory check as in attach, but with no fallback: a fork without its parent has
  // nothing to copy from, so the call fails.
  if (!lies_inside_session_dir(session_dir_for(layout_, dir), parent_path)) {
    log::warn(kLogTarget, "pi fork parent outside the session directory refused",
              {{"path", parent_path}, {"worktree", dir}});
    co_return std::unexpected(KeshError::agent("pi thread fork parent lies outside the session directory"));
  }
  const process::PoolKey key{
      .env_fingerprint = spec.env_fingerprint, .worktree = dir, .domain = spec.isolation};
  process::SpawnEnv env{.mcp_servers = effective_mcp_servers(layout_, dir),
                        .extra = std::move(spec.spawn_env),
                        .force_env_override = spec.force_env_override};
  std::expected<Host, KeshError> host = shared_->pool.ensure_with_env(*shared_, key, std::move(env));
  if (!host) co_return std::unexpected(KeshError::agent(host.error().message()));
  // The mode is known only once the host exists, so this test cannot join the input checks above.
  if ((*host)->mode() != process::PiSessionMode::Host)
    co_return std::unexpected(KeshError::agent("pi thread fork requires host mode"));
  Json fork = type_only("fork_session");
  fork["parentSessionPath"] = parent_path;
  fork["forkLeafId"] = *spec.fork_leaf_id;
  std::expected<Json, KeshError> answer = co_await (*host)->client()->request(std::move(fork));
  if (!answer)
    co_return std::unexpected(KeshError::agent(with_stderr_tail(**host, answer.error().message())));
  const auto data = answer->find("data");
  // The answer must hold a string "sessionId"; any other shape drops through to the error below
  // instead of returning an empty id.
  if (data != answer->end() && data->is_object()) {
    const auto id = data->find("sessionId");
    if (id != data->end() && id->is_string()) co_return id->get<std::string>();
  }
  co_return std::unexpected(KeshError::agent("pi fork_session returned no sessionId"));
}

std::optional<std::string> PiRpcBackend::completed_turn_leaf_id(std::string_view acp_session_id) const {
  // The lock covers the copy of the leaf id too, because an attach may replace the route at any
  // time. No value can mean an unknown session or a route that has no leaf id yet.
  std::lock_guard lock(shared_->routes_mutex);
  const auto found = shared_->routes.find(acp_session_id);
  if (found == shared_->routes.end()) return std::nullopt;
  return found->second.completed_leaf_id;
}

std::unique_ptr<backend::AgentBackend> create_backend(asio::any_io_executor executor,
                                                      PiBackendOptions options) {
  return std::make_unique<PiRpcBackend>(std::move(executor), std::move(options));
}

}  // namespace keshd::runtime::pi_rpc
