/*
 * Builds the daemon's central record and connects the services it holds to each other. The backend
 * comes first because identity, broker bootstrap, workspace lookup and the runtime manager all
 * take it; the stores, the MQTT handles, the team-bound services and the queues follow, and the
 * last statement moves them into the record. A step that reports an error ends construction there,
 * and what was built so far is released with the coroutine. The backend and the publisher are
 * handed round as shared pointers, so their users work on the same object.
 */
#include "daemon/server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/backend_identity.hpp"
#include "mqtt/bootstrap/bootstrap.hpp"
#include "runtime/backend/shared_backend.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/pi_rpc/backend.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server";

using ServerResult = std::expected<DaemonServer, KeshError>;

// The DeferredBackend, claimed when the active team has a backend.toml.
std::expected<std::shared_ptr<backend::deferred::DeferredBackend>, KeshError> initial_backend(
    const Layout& layout) {
  // Two layers of result: the outer one fails when a backend.toml exists but cannot be loaded, the
  // inner one is empty when there is no such file. Only the first stops the daemon from starting.
  auto provider = server::load_provider_config_from_default_paths(layout);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (!*provider) {
    log::warn(
        kLogTarget,
        "no backend.toml — starting unclaimed; the HTTP control plane will serve setup at /v1/setup (run "
        "`keshd setup` for the URL), or run `keshd init <invite-url>`");
    return backend::deferred::DeferredBackend::create();
  }
  auto client = server::backend_from_provider_config(layout, std::move(**provider));
  if (!client) return std::unexpected(std::move(client.error()));
  // Logged before the claim below, which moves the client out and leaves this handle empty.
  log::info(
      kLogTarget, "backend client initialised",
      {{"backend_kind", "CloudApi"}, {"actor_id", (*client)->actor_id()}, {"team_id", (*client)->team_id()}});
  return backend::deferred::DeferredBackend::claimed(std::move(*client));
}

// The context service reaches the manager, then its agent backend
// (lock order: runtime manager, then agent backend).
boost::asio::awaitable<void> attach_context_service(
    runtime::SharedRuntimeManager& shared, std::shared_ptr<runtime::context::RuntimeContextService> service) {
  {
    // The inner block ends this guard's life before the manager is locked again below, so the
    // coroutine never waits for a lock it holds itself.
    auto manager = co_await shared.lock();
    if (!manager) co_return;
    (*manager)->set_context_service(service);
  }
  // This second guard stays alive to the end of the function. That keeps the manager locked while
  // the agent backend's lock is awaited, which gives the lock order named above, and keeps the
  // service read from the manager valid until it is attached.
  auto manager = co_await shared.lock();
  if (!manager) co_return;
  const auto& attached = (*manager)->context_service();
  if (!attached) co_return;
  std::shared_ptr<runtime::backend::SharedAgentBackend> agent_backend = (*manager)->agent_backend();
  // A missing agent backend ends the work quietly: the manager already has the service, and the
  // caller is not told that the second half was skipped.
  if (!agent_backend) co_return;
  auto agent = co_await agent_backend->lock();
  if (!agent) co_return;
  (*agent)->attach_context_service(attached);
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across each
// suspension; the helpers awaited here may therefore borrow them by reference.
boost::asio::awaitable<ServerResult> DaemonServer::create(config::DaemonConfig config, Layout layout,
                                                          std::filesystem::path config_path) {
  // The backend: one shared object behind two handles.
  auto deferred = initial_backend(layout);
  if (!deferred) co_return std::unexpected(std::move(deferred.error()));
  std::shared_ptr<backend::deferred::DeferredBackend> deferred_backend = std::move(*deferred);
  // Both handles own the same object, so a change made through the deferred handle is seen by the
  // services that were given this one.
  std::shared_ptr<backend::Backend> backend = deferred_backend;

  // Identity: the claimed backend's, or a random one kept in memory only.
  if (deferred_backend->is_claimed()) {
    // Checks that the backend belongs to the active team, then overwrites the configured actor id
    // with the backend's. It must run before anything below reads config.actor.id.
    auto hydrated = server::hydrate_identity_from_backend(config, *backend);
    if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  } else if (text::is_blank(config.actor.id)) {
    // Reached only when the backend is unclaimed and the configured id is blank; an id that is
    // already configured stays as it is.
    config.actor.id = boost::uuids::to_string(boost::uuids::random_generator()());
  }

  // Read from the backend and not from the configuration. On an unclaimed start the two differ:
  // config.actor.id may hold a fresh UUID while this is empty.
  std::string actor_id = backend->actor_id();

  // May replace the broker address from the cloud.
  co_await mqtt::bootstrap::apply_bootstrap_overrides(backend, config, layout, config_path);

  runtime::LaunchConfigs launch_configs{
      {kesh::AgentType::AGENT_TYPE_PI, runtime::AgentLaunchConfig{"pi", {}, "pi"}}};
  const std::filesystem::path state_dir = config::home_tree::active_state_dir(layout);
  auto workspace_resolver = std::make_shared<workspace::resolver::WorkspaceResolver>(layout, backend);

  std::filesystem::path session_store_path = state_dir / "runtimes.toml";
  auto session_store = config::session_store::SessionStore::load(session_store_path);
  if (!session_store) co_return std::unexpected(std::move(session_store.error()));
  history::store::EventHistory history(state_dir / "history");

  // The agent backend gets the executor this coroutine itself runs on.
  auto executor = co_await boost::asio::this_coro::executor;
  auto agent_backend = runtime::pi_rpc::create_backend(
      executor,
      runtime::pi_rpc::PiBackendOptions{.layout = layout, .cloud_base_url = backend->cloud_base_url()});
  // Takes over the launch configurations and the agent backend, so neither local may be used after
  // this. From here the agent backend is reached through the manager and its lock.
  auto runtime_manager =
      std::make_shared<runtime::SharedRuntimeManager>(std::make_unique<runtime::RuntimeManager>(
          layout, std::move(launch_configs), backend, std::move(agent_backend)));
  auto context_service = std::make_shared<runtime::context::RuntimeContextService>();
  // Done while this function still has the only handle to the manager, so no other task can start
  // a runtime before the context service is in place.
  co_await attach_context_service(*runtime_manager, context_service);

  auto [mqtt_publisher, mqtt_command_rx] = mqtt::publisher::MqttPublisher::channel();
  // Moved into shared ownership because the RPC client, the session manager and the record all use
  // this one publisher.
  auto publisher = std::make_shared<mqtt::publisher::MqttPublisher>(std::move(mqtt_publisher));
  auto [mqtt_recovery, mqtt_recovery_rx] = mqtt::supervisor::MqttRecoveryHandle::channel();

  // An absent and a blank team both become "", the single form the checks below test for. A team
  // of "  " therefore yields no RPC team and no session manager, while a named team is kept
  // untrimmed.
  const std::string team_id =
      config.active_team && !text::is_blank(*config.active_team) ? *config.active_team : "";
  // Runs without a team too, then with an empty team id; rebuild_for_team makes the topics anew
  // once the team is known.
  auto topics = quorval::types::mqtt::Topics::create(team_id, actor_id);
  if (!topics) co_return std::unexpected(KeshError::config(topics.error().message()));

  // Nobody listens yet; the HTTP API subscribes when it starts.
  auto live_tee = http::live_events::LiveTeeSender::channel().first;

  // The RPC client is told of a missing team by an empty optional, not by an empty string.
  std::optional<std::string> rpc_team;
  if (!team_id.empty()) rpc_team = team_id;
  auto rpc_client =
      std::make_shared<collab::SharedRpcClient>(collab::RpcClient(publisher, std::move(rpc_team), actor_id));

  // Collaboration sessions only once the team is known.
  std::unique_ptr<collab::SessionManager> session_manager;
  if (!team_id.empty()) {
    // Takes the configured and the backend's actor id separately. After hydration they are equal,
    // but a team can also be named while its backend.toml is absent, and then they need not be.
    auto made = collab::SessionManager::create(publisher, team_id, config.actor.id, actor_id, layout.home());
    if (!made) co_return std::unexpected(std::move(made.error()));
    session_manager = std::move(*made);
    // Passes the sender on while the local is still valid; the record takes it over at the end.
    session_manager->set_live_tee(live_tee);
  }

  // Both ends of each queue below go into the record, so work can be queued before the main loop
  // takes the receivers.
  auto [cron_turn_event_tx, cron_turn_event_rx] =
      core::sync::channel<runtime::events::CheckedOutTurnEvent>(kCheckedOutTurnEventCapacity);
  auto [cron_turn_done_tx, cron_turn_done_rx] = server::cron::cron_turn_done_channel();
  auto [chat_decision_tx, chat_decision_rx] = core::sync::channel<server::permission_sweep::ChatDecision>(
      server::permission_sweep::kChatDecisionQueueCapacity);
  auto [cold_attach_tx, cold_attach_rx] = core::sync::channel<server::runtime_lifecycle::ColdAttach>(
      server::runtime_lifecycle::kColdAttachCapacity);

  // Everything run installs later starts absent.
  co_return DaemonServer{
      .config = std::move(config),
      .home = layout.home(),
      .mqtt_command_rx = std::move(mqtt_command_rx),
      .publisher = std::move(publisher),
      .topics = std::move(*topics),
      .runtime_manager = std::move(runtime_manager),
      .workspace_resolver = std::move(workspace_resolver),
      .sync_dispatcher = sync::dispatch::SyncDispatcher(layout.home(), backend),
      .session_store = std::move(*session_store),
      .session_store_path = std::move(session_store_path),
      .history = std::move(history),
      .session_manager = std::move(session_manager),
      .backend = backend,
      .deferred_backend = std::move(deferred_backend),
      .actor_id = std::move(actor_id),
      .cron_sessions = cron::CronSessionCache(),
      .cron = cron::CronService::for_active_team(layout),
      .mqtt_recovery_rx = std::move(mqtt_recovery_rx),
      .mqtt_recovery = std::move(mqtt_recovery),
      .mqtt_snapshot = std::make_shared<mqtt::supervisor::SharedSnapshot>(),
      .managed_llm = std::make_shared<runtime::managed_llm::ManagedLlmResolver>(backend),
      .live_tee = std::move(live_tee),
      .rpc_client = std::move(rpc_client),
      .team_skills = std::make_shared<runtime::team_skills::TeamSkillReconciler>(backend),
      .context_service = std::move(context_service),
      .rpc_response_cache = std::make_shared<RpcResponseCache>(),
      .cron_turn_done_tx = std::move(cron_turn_done_tx),
      .cron_turn_done_rx = std::move(cron_turn_done_rx),
      .cron_turn_event_tx = std::move(cron_turn_event_tx),
      .cron_turn_event_rx = std::move(cron_turn_event_rx),
      .chat_decision_tx = std::move(chat_decision_tx),
      .chat_decision_rx = std::move(chat_decision_rx),
      .cold_attach_tx = std::move(cold_attach_tx),
      .cold_attach_rx = std::move(cold_attach_rx),
  };
}

void DaemonServer::refresh_rpc_client_publisher() {
  // This is a plain function and cannot await the asynchronous lock, so it only tries it. A
  // skipped update is not reported: the client keeps its earlier publisher until a later call
  // finds the lock free.
  auto client = rpc_client->try_lock();
  if (!client) return;
  (*client)->set_publisher(publisher);
}

}  // namespace keshd::daemon

#pragma GCC diagnostic pop
