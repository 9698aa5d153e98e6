/*
 * Builds the collaborators of a DaemonServer and runs the main loop that feeds them. The
 * constructor makes messaging, start services, router, agent commands and permission sweep, and
 * joins them with closures that look up the server or the shared State when called, so parts can
 * refer to others built later. The start methods then bring up HTTP, prewarm, channels, sync, team
 * tasks and the offline restart scan, most of the long work in detached tasks. run_main_loop turns
 * each queue into a source with a handler and returns why the loop stopped; exit_services then
 * hands over what must be shut down.
 */
#include "daemon/server/run_parts.hpp"
#include "daemon/server/run_parts_state.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <variant>

#include "channels/channel_manager.hpp"
#include "core/log.hpp"
#include "config/home_tree.hpp"
#include "core/text.hpp"
#include "daemon/device_id.hpp"
#include "daemon/runtime_env/resolver_source.hpp"
#include "daemon/server.hpp"
#include "daemon/server/channels/handle_command.hpp"
#include "daemon/server/channels/services.hpp"
#include "daemon/server/control_socket/inbound_check.hpp"
#include "daemon/server/cron/agent_message.hpp"
#include "daemon/server/cron/finalize.hpp"
#include "daemon/server/cron/sock_executor.hpp"
#include "daemon/server/cron/turn_events.hpp"
#include "daemon/server/main_loop/tick.hpp"
#include "daemon/server/messaging/adapters.hpp"
#include "daemon/server/messaging/gateway_binding.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/mqtt_inbound/execute_mqtt.hpp"
#include "daemon/server/mqtt_inbound/generation_events.hpp"
#include "daemon/server/offline_restart/scan.hpp"
#include "daemon/server/onboarding/daemon_onboarding.hpp"
#include "daemon/server/peers_workspaces/lookups.hpp"
#include "daemon/server/peers_workspaces/team_link_sweep.hpp"
#include "daemon/server/periodic/startup_once.hpp"
#include "daemon/server/periodic/team_tasks.hpp"
#include "daemon/server/permission_sweep/neighbours.hpp"
#include "daemon/server/permission_sweep/sweep.hpp"
#include "daemon/server/reply_token/resolve.hpp"
#include "daemon/server/rpc/agent_command_neighbours.hpp"
#include "daemon/server/rpc/dispatch.hpp"
#include "daemon/server/runtime_lifecycle/idle_detach.hpp"
#include "daemon/server/runtime_lifecycle/rpc_runtime.hpp"
#include "daemon/server/wiring/chat_turns.hpp"
#include "daemon/server/wiring/http_services.hpp"
#include "daemon/server/wiring/refresh_watch.hpp"
#include "daemon/server/wiring/session_routing.hpp"
#include "daemon/server/wiring/start_services.hpp"
#include "http/app_ops/main_session_worktree.hpp"
#include "http/runtime_context_unix/start.hpp"
#include "http/server/http_handle.hpp"
#include "http/server/spawn.hpp"
#include "runtime/gateway_token.hpp"
#include "runtime/refresh/watch_registry.hpp"
#include "runtime/shared_manager.hpp"
#include "sync/timer/timer.hpp"
#include "sync/watch/watch.hpp"
#include "workspace/team_link.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server {
namespace {

namespace asio = boost::asio;
using main_loop::Next;
using main_loop::OnClosed;
using main_loop::QueueSource;
using main_loop::StopReason;

constexpr std::string_view kLogTarget = "keshd::daemon::server";

}  // namespace

// The completion handler receives whatever exception ended the task, or null after a normal end.
// It absorbs every exception, because one thrown from a co_spawn handler would come out of the
// thread that runs the executor.
void spawn_logged(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      // An exception_ptr can't be inspected directly; rethrowing it is how the message is reached.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log::error(kLogTarget, "background task failed", {{"error", error.what()}});
    } catch (...) {
      // Reached for a thrown value that doesn't derive from std::exception, which carries no
      // message to log.
      log::error(kLogTarget, "background task failed");
    }
  });
}

// Build order matters here. Messaging comes first because the later parts capture a pointer to it,
// the start services come before the router and the agent commands that dereference them, and the
// sweep comes after its two helpers. Closures that need a part built further down go through the
// State pointer and must not be called until that part exists.
RunParts::RunParts(DaemonServer& server, Layout layout, std::filesystem::path config_path,
                   asio::any_io_executor executor)
    : state_(std::make_unique<State>(State{
          .server = server,
          .layout = std::move(layout),
          .config_path = std::move(config_path),
          .executor = std::move(executor),
      })) {
  // Captures nothing, so it stays valid apart from this object. It is set in the constructor
  // because install_cron_executor passes it on.
  resolve_reply_token = [](std::string_view token) {
    return reply_token::resolve_reply_token_cron_json(token, reply_token::registry_bindings());
  };
  // The closures below keep this raw pointer and read the server's fields at each call, so a topic
  // set, actor name or session manager replaced later is picked up. It is also why the server must
  // stay at the same address.
  DaemonServer* daemon = &server;
  // State sits on the heap behind state_, so this pointer stays good for as long as this object
  // lives. The closures use it to reach members that are still unset at this point.
  State* state = state_.get();
  state_->messaging = std::make_unique<messaging::SessionMessaging>(messaging::MessagingDeps{
      .publisher = server.publisher,
      .topics = [daemon] { return daemon->topics; },
      .actor_id = server.actor_id,
      .display_name = [daemon] { return daemon->config.actor.name; },
      .runtimes = *server.runtime_manager,
      .permissions = server.permissions,
      .session_manager = [daemon] { return daemon->session_manager.get(); },
      .history = server.history,
      .dispatch_rpc_request = [state](quorval::RpcRequest request) -> asio::awaitable<quorval::RpcResponse> {
        // The routes are filled in by run_main_loop, long after this closure is made. Reading them
        // through state at call time lets the later assignment take effect without rebuilding
        // messaging.
        co_return co_await rpc::dispatch_rpc_request(std::move(request), state->rpc_routes);
      },
      .backend = server.backend,
      .route_session_message =
          [state](std::string session_id, quorval::Message message, std::vector<std::string> mentions) {
            // The router is assigned further down in this constructor, since it needs the start
            // services, which in turn need messaging. Going through state breaks that circle.
            return state->router->route_session_message(std::move(session_id), std::move(message),
                                                        std::move(mentions));
          },
      .handle_agent_command = [state](kesh::RuntimeCommandEnvelope envelope,
                                      std::string agent_id) -> asio::awaitable<void> {
        // Also set later in this constructor, because the agent commands are themselves built from
        // messaging and the start services.
        co_await state->agent_commands->handle_agent_command(std::move(envelope), std::move(agent_id));
      },
  });
  // A borrowed pointer: state_ owns the object. Every closure that captures it must be gone, or no
  // longer called, once state_ is destroyed.
  messaging::SessionMessaging* messages = state_->messaging.get();
  publish_actor_state = [messages]() { return messages->publish_actor_state(); };
  wiring::StartPeers peers;
  // The start services expect a task without a result, so the publisher's result is dropped here,
  // while the public publish_actor_state returns it to its caller.
  peers.publish_actor_state = [messages]() -> asio::awaitable<void> {
    (void)co_await messages->publish_actor_state();
  };
  peers.publish_auto_granted_permissions = [messages](std::string session_id, std::vector<std::string> ids) {
    return messages->publish_auto_granted_permissions(std::move(session_id), std::move(ids));
  };
  // Holds its own copy of the layout. The result of materializing the link is dropped, so a
  // failure returned there does not reach the start services.
  peers.materialize_team_link = [layout = state_->layout](std::string team, std::filesystem::path workspace) {
    (void)workspace::team_link::materialize_team_link(layout, team, text::path_text(workspace));
  };
  // Takes the backend handle as it is now, unlike the closures that read the server's fields at
  // each call.
  peers.session_has_gateway_binding = [cloud = server.backend](std::string session_id) {
    return messaging::session_has_gateway_binding(cloud, std::move(session_id));
  };
  peers.is_main_session_worktree = [](const std::filesystem::path& path) {
    return http::app_ops::is_main_session_worktree(path);
  };
  peers.watch_workspace = wiring::watch_started_workspace(server.refresh_watch);
  // Uses up peers, so every neighbour must be set above this line. The managed LLM source goes in
  // here too, before start_http_api gives server.managed_llm its local address and tokens.
  state_->start = wiring::make_start_services(server, state_->layout, std::move(peers),
                                              runtime_env::managed_llm_source_of(server.managed_llm));
  // Needs the finished start services, which it is plugged into. From here on the
  // route_session_message closure given to messaging has a router to call.
  state_->router = wiring::plug_session_router(
      *state_->start,
      wiring::SessionRouterPeers{
          .support_owner = [home = state_->layout] { return config::home_tree::active_support_owner(home); },
          .post_system_notice =
              [messages](std::string session_id, std::string text, std::optional<std::string> metadata,
                         std::string reply_to_id) {
                return messages->post_system_notice(std::move(session_id), std::move(text),
                                                    std::move(metadata), std::move(reply_to_id));
              },
      });
  state_->agent_commands = std::make_unique<rpc::AgentCommands>(
      *server.runtime_manager, server.permissions,
      rpc::server_agent_command_neighbours(server, *state_->start, *messages));
  // The sweep below is constructed from these two helpers by dereferencing them, so both must
  // exist before it.
  state_->answers = std::make_unique<permission_sweep::SharedManagerAnswers>(*server.runtime_manager);
  state_->output = std::make_unique<messaging::SweepOutput>(*messages);
  state_->sweep = std::make_unique<permission_sweep::PermissionSweep>(server.permissions, *state_->answers,
                                                                      *state_->output);
  state_->channel_commands =
      std::make_unique<channels::ChannelCommandServices>(channels::ChannelCommandServices{
          .config = server.config,
          .layout = state_->layout,
          .channel_manager = server.channel_manager,
          .settings = {},
          .binding_for_reply_token = wiring::registry_binding_lookup(),
          .session_for_reply_token = wiring::registry_session_lookup(),
          .turn_attachments = wiring::turn_attachment_hooks(),
          .backend = server.backend,
      });
  // The neighbours an idle detach calls. run_main_loop keeps a pointer to this member and builds
  // the tick's closures on it, so it must stay in place while the loop runs.
  state_->idle_detach = runtime_lifecycle::IdleDetachNeighbours{
      .session_has_pending_question =
          [daemon](std::string_view session_id) {
            return daemon->permissions.session_has_pending_question(session_id);
          },
      .session_has_pending =
          [daemon](std::string_view session_id) {
            return daemon->permissions.session_has_pending(session_id);
          },
      .forward_agent_event =
          [messages](std::string runtime_id, runtime::events::AcpEventFrame frame) {
            return messages->forward_agent_event(std::move(runtime_id), std::move(frame));
          },
      .cancel_session_pending_permissions =
          [messages](std::string agent, std::string session, bool publish) {
            // The caller decides whether the cancellation is published; the tick in run_main_loop
            // passes true.
            return messages->cancel_session_pending_permissions(std::move(agent), std::move(session),
                                                                publish);
          },
  };
}

// Defined here and not in the header because State is only forward-declared there, and unique_ptr
// needs the complete type to delete it.
RunParts::~RunParts() = default;

// The steps run one after another, each awaited before the next. What is only spawned, such as the
// prewarm run, the sync tasks and the workspace registration, may still be going when this
// returns.
asio::awaitable<void> RunParts::start_local_services(
    periodic::ForwarderQueues& queues, std::shared_ptr<periodic::SharedAgentTypesAdvertise> advertise) {
  DaemonServer& server = state_->server;
  // Comes before the prewarm: it sets the addresses and the token source on the context service
  // and on managed_llm, and the start services that supply the prewarm's environments hold a
  // source made from managed_llm.
  co_await start_http_api(queues, std::move(advertise));
  co_await start_prewarm();
  // The manager gets a clone of the configuration, so it doesn't share the server's own object.
  // The field is what exit_services later checks and empties.
  server.channel_manager =
      co_await keshd::channels::build_and_start_channel_manager(server.config.clone(), server.backend);
  co_await peers_workspaces::sync_team_shared_dirs_for_known_workspaces(state_->layout, *server.backend);
  // Each starts nothing while the daemon knows no team.
  sync::timer::spawn(state_->executor, server.sync_dispatcher, server.backend->team_id());
  sync::watch::spawn(state_->executor, server.sync_dispatcher, server.backend->team_id());
  // Without a refresh watch there is nothing to register with, so the workspace listing is skipped
  // as well.
  if (server.refresh_watch) {
    std::vector<kesh::WorkspaceInfo> workspaces =
        co_await peers_workspaces::cloud_workspace_list(state_->layout, *server.backend);
    // The listing above is awaited, but the registration runs by itself, so startup doesn't wait
    // for it and an exception in it is only logged. The task owns the list and its own copy of the
    // registry handle.
    spawn_logged(state_->executor,
                 periodic::register_watched_workspaces(
                     [registry = server.refresh_watch](runtime::refresh::WatchedWorkspace watched) {
                       return registry->upsert_workspace(std::move(watched));
                     },
                     std::move(workspaces), server.backend->team_id()));
  }
}

// At most two workspaces, the default one first, each with its assembled
// spawn environment; the prewarm itself runs in a task of its own.
asio::awaitable<void> RunParts::start_prewarm() {
  DaemonServer& server = state_->server;
  const peers_workspaces::PublishDefault preferred =
      co_await peers_workspaces::resolve_default_workspace_for_publish(
          *server.backend, *server.workspace_resolver, server.actor_id, server.config.active_team);
  std::vector<kesh::WorkspaceInfo> workspaces =
      co_await peers_workspaces::cloud_workspace_list(state_->layout, *server.backend);
  const auto listed =
      std::find_if(workspaces.begin(), workspaces.end(), [&](const kesh::WorkspaceInfo& info) {
        // An empty preferred id means no default was resolved. Without this test it would match a
        // listed workspace whose id is also empty.
        return !preferred.workspace_id.empty() && info.workspace_id == preferred.workspace_id;
      });
  if (listed != workspaces.end()) {
    // Moves the default to the front and keeps the others in order: with A, B, C listed and C
    // preferred the result is C, A, B, and the cut below leaves C and A.
    std::rotate(workspaces.begin(), listed, listed + 1);
  } else if (!preferred.workspace_id.empty() && !preferred.path.empty()) {
    // The default is known but not in the list, so an entry is made from its id and path alone.
    // With A and B listed and D preferred, the list becomes D, A, B and is then cut to D and A. If
    // either the id or the path is empty, the list stays as it came.
    kesh::WorkspaceInfo info;
    info.workspace_id = preferred.workspace_id;
    info.path = preferred.path;
    workspaces.insert(workspaces.begin(), std::move(info));
  }
  // Has to follow the reordering; cutting first could drop a default that stood third or later. A
  // list of two or fewer is left as it is.
  if (workspaces.size() > 2) workspaces.resize(2);

  std::vector<periodic::StartupPrewarmEntry> entries;
  for (const kesh::WorkspaceInfo& info : workspaces) {
    runtime_env::ExecutionContextAssembler assembler = wiring::assembler_of(state_->start->state());
    auto env = co_await assembler.assemble_spawn_runtime_env_for_worktree(info.path, info.workspace_id);
    // A failure costs only this workspace its prewarm; the loop goes on with the next one, so
    // entries may end up shorter than workspaces, or empty.
    if (!env) {
      log::warn(kLogTarget, "prewarm: failed to assemble workspace env; skipping this workspace",
                {{"workspace", info.path}, {"error", env.error()}});
      continue;
    }
    // Moves the bindings out of the assembled environment, which is not used again after this
    // iteration.
    entries.push_back(periodic::StartupPrewarmEntry{
        .worktree = info.path,
        .workspace_id = info.workspace_id,
        .env = std::move(env->snapshot.bindings),
        .force_env_override = env->force_override,
    });
  }
  // The task gets its own handle to the runtime manager and owns the entries, so it doesn't depend
  // on this coroutine's locals, which are gone once start_prewarm returns.
  spawn_logged(state_->executor, periodic::run_startup_prewarm(server.runtime_manager, std::move(entries)));
}

// A listener that can't start doesn't stop the daemon: the failure is logged and startup
// continues. server.http is then not set here, and exit_services gives no HTTP stop function for
// an empty handle.
asio::awaitable<void> RunParts::start_http_api(
    const periodic::ForwarderQueues& queues, std::shared_ptr<periodic::SharedAgentTypesAdvertise> advertise) {
  DaemonServer& server = state_->server;
  http::server::HttpSettings settings{
      .layout = state_->layout,
      .http = server.config.http.value_or(config::HttpConfig::default_config()),
  };
  // Onboarding is given the deferred backend, while most other parts in this file take
  // server.backend.
  auto onboarding_service = std::make_shared<onboarding::DaemonOnboarding>(
      server.deferred_backend, state_->layout, onboarding::invite_claim(state_->layout));
  auto services = wiring::http_services(queues, {.actor_id = server.actor_id,
                                                 .device_id = daemon_device_id(state_->layout),
                                                 .advertise = std::move(advertise),
                                                 .mqtt_connected = server.mqtt_connected,
                                                 .config_path = state_->config_path,
                                                 .onboarding = std::move(onboarding_service)});
  auto started = http::server::spawn_http_api(state_->executor, std::move(settings), std::move(services));
  if (!started) {
    log::warn(kLogTarget, "http listener failed to start: " + started.error());
    // Leaves before the addresses, the token source and the local socket are set up, since all of
    // them depend on a running listener.
    co_return;
  }
  log::info(kLogTarget, "http listener bound", {{"addr", started->local_address()}});
  server.context_service->set_base_url("http://127.0.0.1:" + std::to_string(started->port()));
  server.managed_llm->set_local_http_base("http://127.0.0.1:" + std::to_string(started->port()));
  // Tokens for managed_llm are minted by the HTTP server's own store. The closure holds the store
  // by value, taken while started is still intact, and keeps only the first part of what mint
  // returns.
  server.managed_llm->set_tokens(runtime::gateway_token::GatewayTokenSource(
      [store = started->token_store()](const std::vector<std::string>& scopes, std::chrono::seconds lifetime,
                                       const std::optional<std::string>& label) {
        return store.mint(scopes, lifetime, label).first;
      }));
  // Empties started, so anything read from it must come before this line; the code below goes
  // through server.http instead.
  server.http = std::make_shared<http::server::HttpHandle>(std::move(*started));
  // The socket's state takes its token store from the HTTP handle, so it needs server.http to be
  // set. When the socket can't be started the path is simply not set, and the context service
  // keeps the base URL given above.
  if (auto socket = http::runtime_context_unix::start_socket(
          state_->executor, state_->layout.run_dir() / "runtime-context.sock",
          http::state::HttpState{.config = std::make_shared<const config::HttpConfig>(
                                     server.config.http.value_or(config::HttpConfig::default_config())),
                                 .token_store = server.http->token_store()},
          *server.http))
    server.context_service->set_socket_path(text::path_text(*socket));
  // Runs last so that it sees the base URL and, if there is one, the socket path. A failed
  // validation is only a warning; the listener stays up.
  if (auto valid = server.context_service->validate_managed_setup(); !valid) {
    log::warn(kLogTarget,
              "runtime context service validation failed; session-scoped MCP tools may fail closed",
              {{"error", valid.error()}});
  } else {
    log::info(kLogTarget, "runtime context service ready for managed session resolution");
  }
}

// The executor reaches the main loop through the command sender, so its commands arrive at the
// loop's command source. The flag is shared with the caller, who can change it after the executor
// has been installed.
void RunParts::install_cron_executor(control_socket::CommandSender sender,
                                     std::shared_ptr<std::atomic<bool>> loop_ready) {
  auto executor =
      std::make_shared<cron::SockCronExecutor>(std::move(sender), std::move(loop_ready), resolve_reply_token);
  // An executor installed before stays; this one is dropped.
  (void)state_->server.cron.install_executor(std::move(executor));
}

void RunParts::start_team_tasks() {
  DaemonServer& server = state_->server;
  auto tasks = periodic::team_tasks(server.config.active_team,
                                    periodic::TeamTaskServices{.layout = state_->layout,
                                                               .backend = server.backend,
                                                               .team_skills = server.team_skills,
                                                               .coordinator = server.refresh_coordinator,
                                                               .registry = server.refresh_watch});
  // Empty when there are no team tasks to run, and then nothing is spawned.
  if (!tasks) return;
  // The two reconciles are spawned separately, so an exception that ends one is logged and leaves
  // the other running.
  spawn_logged(state_->executor, std::move(tasks->cloud_config));
  spawn_logged(state_->executor, std::move(tasks->skills));
}

// Call this before the queues are moved into run_main_loop: it stores the receiving end in them,
// while the sending end goes to the scan task. Plans found by the scan are then applied by the
// loop and not by the scan itself.
void RunParts::start_offline_restart_scan(LoopQueues& queues) {
  DaemonServer& server = state_->server;
  auto [plans_tx, plans_rx] = offline_restart::offline_restart_plan_queue();
  queues.offline_plans = std::move(plans_rx);
  // The scan learns only whether a session manager exists at this moment; one set later does not
  // change the value it was given.
  offline_restart::spawn_offline_restart_scan(state_->executor,
                                              offline_restart::OfflineRestartScanInputs{
                                                  .has_session_manager = server.session_manager != nullptr,
                                                  .actor_id = server.actor_id,
                                                  .team_id = server.config.active_team,
                                                  .backend = server.backend,
                                                  .runtime_manager = server.runtime_manager,
                                              },
                                              std::move(plans_tx));
}

// Takes the queues by value and moves each receiver into its source, so they can't be used again
// afterwards. The handlers capture raw pointers into State and the server, and this coroutine
// awaits the loop to its end, so this object has to live until the returned task has finished.
asio::awaitable<StopReason> RunParts::run_main_loop(LoopQueues queues, mqtt_inbound::MqttLink link,
                                                    mqtt_inbound::GenerationRestore restore) {
  State& state = *state_;
  DaemonServer& server = state.server;
  wiring::StartServices* start = state.start.get();
  messaging::SessionMessaging* messages = state.messaging.get();
  // Built now: the team wait may have moved the session store.
  state.rpc_handlers = std::make_unique<runtime_lifecycle::RpcRuntimeHandlers>(
      *server.runtime_manager, server.session_store, server.session_store_path, server.actor_id,
      runtime_lifecycle::RpcRuntimeNeighbours{
          .apply_start_runtime =
              [start](runtime_lifecycle::StartRuntimeArgs args) {
                return start->apply_start_runtime(std::move(args));
              },
          .publish_actor_state = [messages]() -> asio::awaitable<void> {
            (void)co_await messages->publish_actor_state();
          },
          .publish_runtime_detached =
              [messages](std::string runtime_id) {
                return messages->publish_runtime_detached(std::move(runtime_id));
              },
      });
  // Derived from the handlers just built, so it must follow them. It also supplies the routes that
  // the RPC closure given to messaging in the constructor reads.
  state.rpc_routes = rpc::runtime_routes(*state.rpc_handlers);
  // Must come before the loop starts, because the command source below dereferences state.commands
  // as soon as an executor command arrives.
  build_command_services();
  // Shared because two sources use the link: the supervisor events and the inbound messages. Both
  // handlers must work on the same object, so that a change made for one event is seen by the next
  // message.
  auto shared_link = std::make_shared<mqtt_inbound::MqttLink>(std::move(link));
  auto shared_restore = std::make_shared<mqtt_inbound::GenerationRestore>(std::move(restore));
  auto routes = std::make_shared<mqtt_inbound::InboundRoutes>(messaging::inbound_routes(*messages));
  // Whether agent messages can be emitted is settled once, here, by the presence of a session
  // manager. has_session_manager asks again at each call, and the emitter also looks the manager
  // up when it is used.
  auto finalize = std::make_shared<cron::FinalizeServices>(cron::FinalizeServices{
      .runtimes = *server.runtime_manager,
      .actor_id = server.actor_id,
      .emit_agent_message =
          server.session_manager
              ? std::optional(cron::session_agent_message(
                    [daemon = &server] { return daemon->session_manager.get(); }, server.backend))
              : std::nullopt,
      .spawn_trace_upload = cron::trace_uploader(state.executor, server.backend),
      .has_session_manager = [daemon = &server] { return daemon->session_manager != nullptr; },
  });
  auto turn_events = std::make_shared<cron::TurnEventServices>(cron::TurnEventServices{
      .runtimes = *server.runtime_manager,
      .history = server.history,
      .publish_envelope_to_sessions =
          [messages](kesh::Envelope envelope) {
            return messages->publish_envelope_to_sessions(std::move(envelope));
          },
  });

  std::vector<std::unique_ptr<main_loop::LoopSource>> sources;
  // A message and a closed queue both end the loop with ShutdownSignal, so losing the sender
  // counts as a request to stop and can't leave the loop running without a way to be signalled.
  sources.push_back(std::make_unique<QueueSource<std::monostate>>(
      std::move(queues.shutdown),
      [](std::monostate) -> asio::awaitable<Next> { co_return Next::end(StopReason::ShutdownSignal); },
      OnClosed::Stop, StopReason::ShutdownSignal));
  sources.push_back(std::make_unique<QueueSource<control_socket::SockCommand>>(
      std::move(queues.commands), [&state](control_socket::SockCommand command) -> asio::awaitable<Next> {
        // The one command that ends the loop. It gives ShutdownCommand, which lets the caller tell
        // it from a signal.
        if (std::holds_alternative<control_socket::command::Shutdown>(command))
          co_return Next::end(StopReason::ShutdownCommand);
        // Logged and passed over, so a command the daemon doesn't know can't stop the loop.
        if (const auto* unknown = std::get_if<control_socket::command::Unknown>(&command)) {
          control_socket::log_unknown_command(*unknown);
          co_return Next::proceed();
        }
        // The command is moved into at most one of the two handlers. The handler is awaited before
        // this source's next step is returned.
        if (channels::is_channel_command(command))
          co_await channels::handle_channel_command(std::move(command), *state.channel_commands);
        else if (command_executor::is_executor_command(command))
          co_await command_executor::handle_command(std::move(command), *state.commands);
        co_return Next::proceed();
      }));
  sources.push_back(std::make_unique<QueueSource<cron::CronTurnDone>>(
      std::move(queues.cron_turn_done), [finalize](cron::CronTurnDone done) -> asio::awaitable<Next> {
        co_await cron::finalize_cron_turn(std::move(done), *finalize);
        co_return Next::proceed();
      }));
  sources.push_back(std::make_unique<QueueSource<runtime::events::CheckedOutTurnEvent>>(
      std::move(queues.cron_turn_events),
      [turn_events](runtime::events::CheckedOutTurnEvent event) -> asio::awaitable<Next> {
        co_await cron::publish_cron_turn_event(std::move(event), *turn_events);
        co_return Next::proceed();
      }));
  // One sweep serves both the chat decisions here and the periodic sweep in the tick, so both work
  // on the same object.
  permission_sweep::PermissionSweep* sweep = state.sweep.get();
  sources.push_back(std::make_unique<QueueSource<permission_sweep::ChatDecision>>(
      std::move(queues.chat_decisions),
      [sweep](permission_sweep::ChatDecision decision) -> asio::awaitable<Next> {
        co_await sweep->settle_chat_decision(std::move(decision));
        co_return Next::proceed();
      }));
  sources.push_back(std::make_unique<QueueSource<runtime_lifecycle::ColdAttach>>(
      std::move(queues.cold_attaches),
      [start](runtime_lifecycle::ColdAttach request) -> asio::awaitable<Next> {
        co_await start->serve_cold_attach(std::move(request));
        co_return Next::proceed();
      }));
  // The receiver here is the one start_offline_restart_scan put into the queues.
  sources.push_back(std::make_unique<QueueSource<offline_restart::OfflineRestartPlan>>(
      std::move(queues.offline_plans),
      [start](offline_restart::OfflineRestartPlan plan) -> asio::awaitable<Next> {
        co_await start->apply_offline_restart(std::move(plan));
        co_return Next::proceed();
      }));
  // Two ways lead to SupervisorEnded: the handler answers Stop for an event, or the queue closes
  // because no more events can come.
  sources.push_back(std::make_unique<QueueSource<mqtt::supervisor::MqttSupervisorEvent>>(
      std::move(queues.mqtt_events),
      [shared_link, shared_restore](mqtt::supervisor::MqttSupervisorEvent event) -> asio::awaitable<Next> {
        const auto next =
            co_await mqtt_inbound::handle_generation_event(std::move(event), *shared_restore, *shared_link);
        co_return next == mqtt_inbound::LoopNext::Stop ? Next::end(StopReason::SupervisorEnded)
                                                       : Next::proceed();
      },
      OnClosed::Stop, StopReason::SupervisorEnded));
  sources.push_back(std::make_unique<QueueSource<mqtt::supervisor::MqttInbound>>(
      std::move(queues.mqtt_inbound),
      [routes, shared_link](mqtt::supervisor::MqttInbound item) -> asio::awaitable<Next> {
        // Works with the same link that the supervisor event handler receives, so a message is
        // handled with the link as the latest event left it.
        co_await mqtt_inbound::execute_mqtt(std::move(item), *routes, *shared_link);
        co_return Next::proceed();
      }));

  // A handle of its own, captured by the detach closure, keeps the manager alive while the tick
  // exists, whatever happens to the server's field.
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes = server.runtime_manager;
  const runtime_lifecycle::IdleDetachNeighbours* idle = &state.idle_detach;
  auto tick = std::make_shared<main_loop::MainLoopTick>(main_loop::TickServices{
      .runtimes = runtimes,
      .mqtt_connected = server.mqtt_connected,
      .graceful_detach = [runtimes, idle](std::string runtime_id, bool emit) -> asio::awaitable<void> {
        // The idle neighbours are passed by reference to State's member, which outlives the
        // awaited detach. The emit flag comes from the tick and is passed on unchanged.
        co_await runtime_lifecycle::graceful_detach_idle_timeout(runtimes->async_lock(),
                                                                 runtimes->manager_for_stepwise_locking(),
                                                                 *idle, std::move(runtime_id), emit);
      },
      .publish_runtime_detached =
          [messages](std::string runtime_id) {
            return messages->publish_runtime_detached(std::move(runtime_id));
          },
      .cancel_session_pending_permissions = [idle](std::string agent,
                                                   std::string session) -> asio::awaitable<void> {
        // Cancellations that start in the tick are always published; only this closure fixes the
        // flag, and the underlying neighbour leaves it open.
        co_await idle->cancel_session_pending_permissions(std::move(agent), std::move(session), true);
      },
      .publish_actor_state = [this]() -> asio::awaitable<void> { (void)co_await publish_actor_state(); },
      .sweep_pending_permissions = [sweep]() -> asio::awaitable<void> {
        co_await sweep->sweep_pending_permissions();
      },
      .coalesce_text_events =
          [](main_loop::AgentEvents events) { return messaging::coalesce_text_events(std::move(events)); },
      .forward_agent_event = idle->forward_agent_event,
  });
  // The periodic work is a source like the queues, so it is driven by the same loop. The closure
  // shares ownership of the tick, which keeps its services alive with the source.
  sources.push_back(std::make_unique<main_loop::TickSource>(
      main_loop::kTickPeriod, [tick]() -> asio::awaitable<void> { co_await tick->run(); }));

  co_return co_await main_loop::run_main_loop(std::move(sources));
}

// Call this once, after the loop has ended: it takes the HTTP handle and the channel manager out
// of the server, so a second call finds them empty and returns null stop functions. The functions
// are also null when a service never started, so a caller has to test them before calling.
shutdown::ExitServices RunParts::exit_services() {
  DaemonServer& server = state_->server;
  return shutdown::ExitServices{
      .refresh_auto_apply_task = server.refresh_auto_apply_task,
      .stop_http = server.http ? std::function<asio::awaitable<void>()>(
                                     [http = std::exchange(server.http, nullptr)]() -> asio::awaitable<void> {
                                       // The handle lives in the closure and not in the
                                       // coroutine's frame, so the function object must be kept
                                       // until the awaited shutdown has finished.
                                       co_await http->shutdown();
                                     })
                               : nullptr,
      .stop_channels =
          server.channel_manager
              ? std::function<asio::awaitable<void>()>(
                    [manager = std::exchange(server.channel_manager, nullptr)]() -> asio::awaitable<void> {
                      // The same holds here: the closure owns the channel manager and has to
                      // outlive the shutdown it starts.
                      co_await manager->shutdown();
                    })
              : nullptr,
      .runtimes = server.runtime_manager,
      // The HTTP token file stays: the next start takes the same token.
      .files_to_remove = {state_->layout.control_endpoint(), state_->layout.http_port_file()},
  };
}

}  // namespace keshd::daemon::server

#pragma GCC diagnostic pop
