// The services of the control commands that are not about chat channels,
// over the server's fields and the run's other neighbours.

#include <cstdlib>

#include "channels/reply_token/registry.hpp"
#include "config/daemon_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/device_id.hpp"
#include "daemon/server.hpp"
#include "daemon/server/command_executor/cron_prepare.hpp"
#include "daemon/server/command_executor/cron_turn_prepare.hpp"
#include "daemon/server/command_executor/knowledge.hpp"
#include "daemon/server/command_executor/prompt_await_drive.hpp"
#include "daemon/server/peers_workspaces/add_workspace.hpp"
#include "daemon/server/peers_workspaces/prewarm.hpp"
#include "daemon/server/run_parts.hpp"
#include "daemon/server/run_parts_state.hpp"
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"
#include "daemon/server/wiring/refresh_watch.hpp"
#include "daemon/server/wiring/team_sync.hpp"
#include "mqtt/publisher/publisher.hpp"
#include "runtime/refresh/watch_registry.hpp"
#include "runtime/supervisor/prepare_workspace.hpp"
#include "workspace/team_link.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server {
namespace {

namespace asio = boost::asio;

// The active team (empty when none) and the maker of a cron run's cloud
// session, read at each call: both cron paths take them.
auto active_team_of(DaemonServer* daemon) {
  // The pointer is captured, not the team: after a switch from team A to team B the next cron run
  // gets B. The return type is deduced, so this has to stay defined above its users.
  return [daemon] { return daemon->config.active_team.value_or(""); };
}

// The backend is dereferenced at the call, so it must be set by the time a cron run asks for its
// session.
auto cron_cloud_session_maker(DaemonServer* daemon) {
  return [daemon](std::string team, std::string key, std::optional<std::string> job_name) {
    return command_executor::create_cron_cloud_session(*daemon->backend, std::move(team), std::move(key),
                                                       std::move(job_name));
  };
}

// Builds what a cron turn works with. The result is shared because the closure that keeps it sits
// in a copyable function, and copies of that closure then use one set. The server and the start
// services must outlive it.
std::shared_ptr<command_executor::CronTurnServices> cron_turn_services(DaemonServer& server,
                                                                       wiring::StartServices* start,
                                                                       const Layout& layout) {
  DaemonServer* daemon = &server;
  return std::make_shared<command_executor::CronTurnServices>(command_executor::CronTurnServices{
      .cache = server.cron_sessions,
      .team_id = active_team_of(daemon),
      .create_cron_cloud_session = cron_cloud_session_maker(daemon),
      .runtimes = server.runtime_manager,
      .assemble_execution_context = [start](std::optional<std::string> root, std::string working_dir,
                                            runtime::models::PermissionPolicy policy)
          -> asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> {
        // Made anew from the current start state for each turn. It sits in this coroutine's frame,
        // so it lives until the awaited assembling has finished.
        runtime_env::ExecutionContextAssembler assembler = wiring::assembler_of(start->state());
        // Named before the co_await: a braced temporary inside the
        // expression was destroyed twice by an earlier compiler.
        runtime_env::AssembleRequest request{.parent_root = std::move(root),
                                             .workspace_id = std::nullopt,
                                             .working_dir = std::move(working_dir),
                                             .full_access_default = true,
                                             .permission = policy};
        co_return co_await assembler.assemble(std::move(request));
      },
      .backend = server.backend,
      .upsert_session_binding =
          [daemon](std::string session_id, std::string workspace_id, kesh::AgentType agent_type,
                   std::string acp_session_id) {
            // A temporary over the server's store and its path, alive for just this call; both are
            // read when the binding is written, not when the services are built.
            runtime_lifecycle::PermissionModeMemory(daemon->session_store, daemon->session_store_path)
                .upsert_session_binding(std::move(session_id), std::move(workspace_id), agent_type,
                                        std::move(acp_session_id));
          },
      .session_manager = [daemon] { return daemon->session_manager.get(); },
      .register_reply_token =
          [layout](std::string binding) {
            // The device id is looked up at each registration from the closure's own copy of the
            // layout.
            return keshd::channels::reply_token::register_with_session(daemon_device_id(layout),
                                                                       std::move(binding), std::nullopt);
          },
  });
}

}  // namespace

// Fills state.commands. The start services, the router, the RPC routes and the executor must be in
// place before this runs, because their values are taken here. The closures keep raw pointers to
// the start services and the router, so replacing either afterwards would leave them dangling.
void RunParts::build_command_services() {
  State& state = *state_;
  DaemonServer& server = state.server;
  DaemonServer* daemon = &server;
  wiring::StartServices* start = state.start.get();
  // One thread, so work posted to it runs one piece at a time and off the main executor. It is
  // made before the services because the knowledge closure takes its executor, and it must outlive
  // that closure's use.
  state.blocking = std::make_unique<asio::thread_pool>(1);
  // Kept in a variable because it is used twice: as a service of its own and as a step of adding a
  // workspace. It is a coroutine with captures, so the closure must live until the prewarm it
  // started has finished.
  auto kick_prewarm = [start, runtimes = server.runtime_manager](
                          std::string worktree, std::string workspace_id) -> asio::awaitable<void> {
    // The inner closure copies this pointer and is then moved into the prewarm, so it does not
    // depend on the outer closure.
    const wiring::StartServices* services = start;
    peers_workspaces::AssembleForWorktree assemble =
        [services](std::string tree,
                   std::string id) -> asio::awaitable<std::expected<runtime::SpawnRuntimeEnv, std::string>> {
      // The assembler is a local of this coroutine and so survives the suspension while the
      // environment is being assembled.
      runtime_env::ExecutionContextAssembler assembler = wiring::assembler_of(services->state());
      co_return co_await assembler.assemble_spawn_runtime_env_for_worktree(std::move(tree), std::move(id));
    };
    co_await peers_workspaces::kick_prewarm_for_workspace(std::move(assemble), runtimes, std::move(worktree),
                                                          std::move(workspace_id));
  };
  // A local copy that the closures below capture by value, so none of them refers to this
  // function's frame once it has returned.
  const Layout layout = state.layout;

  // The designated initializers must follow the order in which the members are declared; a new
  // service goes at its member's place, or this does not compile.
  state.commands = std::make_unique<command_executor::CommandServices>(command_executor::CommandServices{
      .executor = state.executor,
      .backend = server.backend,
      .rpc = state.rpc_routes,
      .live_ingest =
          command_executor::LiveIngestServices{
              .resolve_mention_actor_ids = &messaging::resolve_mention_actor_ids,
              .route_session_message = [router = state.router.get()](std::string session_id,
                                                                     quorval::Message message,
                                                                     std::vector<std::string> mentions) {
                return router->route_session_message(std::move(session_id), std::move(message),
                                                     std::move(mentions));
              },
          },
      .skills =
          skills_manage::SkillsManageServices{
              .backend = server.backend,
              .home_dir = []() -> std::optional<std::filesystem::path> {
                const char* home = std::getenv("HOME");
                // HOME unset and HOME set to nothing both give nullopt, so a caller never receives
                // an empty path. The variable is read at each call, and its text is copied into
                // the path.
                if (!home || !*home) return std::nullopt;
                return std::filesystem::path(home);
              },
              .refresh_coordinator = server.refresh_coordinator,
              .reconcile_after_managed_mutation = {},
          },
      .spawn_knowledge =
          [blocking = state.blocking->get_executor(), layout](quorval::records::JsonValue request,
                                                              control_socket::TextReply reply) {
            // The reply is passed along with the request because this closure returns nothing: the
            // answer can come only through it.
            command_executor::spawn_knowledge(blocking, layout, std::move(request), std::move(reply));
          },
      .prepare_cron_turn =
          [turns = cron_turn_services(server, start, layout)](quorval::records::JsonValue request) {
            // The turn gets a plain reference to the services; the shared pointer in the closure
            // keeps them alive, so the closure must outlast the turn's preparation.
            return command_executor::prepare_cron_turn(std::move(request), *turns);
          },
      .start_prompt_await = command_executor::prompt_await_starter(state.executor,
                                                                   command_executor::PromptAwaitQueues{
                                                                       .runtimes = server.runtime_manager,
                                                                       .events = server.cron_turn_event_tx,
                                                                       .finished = server.cron_turn_done_tx,
                                                                   }),
      .cron =
          command_executor::CronPrepareServices{
              .cache = server.cron_sessions,
              .team_id = active_team_of(daemon),
              .create_cron_cloud_session = cron_cloud_session_maker(daemon),
          },
      .kick_prewarm = kick_prewarm,
      .workspaces =
          command_executor::AddWorkspaceServices{
              .apply_add_workspace = [daemon, layout, kick_prewarm](std::string path)
                  -> asio::awaitable<peers_workspaces::WorkspaceAddOutcome> {
                // Put together for each add, so the backend, resolver, sync dispatcher and refresh
                // watch are those the server holds at that moment.
                peers_workspaces::WorkspaceAddContext context{
                    .layout = layout,
                    .backend = daemon->backend,
                    .resolver = daemon->workspace_resolver,
                    .recent = daemon->recent_workspace_adds,
                    .neighbours = peers_workspaces::WorkspaceAddNeighbours{
                        .materialize_team_link = wiring::team_link_materializer(layout),
                        .team_share_auto_sync_enabled =
                            [layout] {
                              // Asks the configuration on disk, not the server's loaded copy, so a
                              // setting changed while the daemon runs counts for the next add.
                              return config::DaemonConfig::team_share_auto_sync_enabled_from_disk(layout);
                            },
                        .sync_team = wiring::initial_team_sync(daemon->sync_dispatcher),
                        .upsert_watch = wiring::watch_added_workspace(daemon->refresh_watch),
                        .prepare_workspace = [layout](const std::filesystem::path& workspace)
                            -> std::expected<void, std::string> {
                          auto prepared = runtime::supervisor::prepare_workspace(layout, workspace);
                          // Only the error's text goes on, as the neighbour's result type carries
                          // a string; on success the prepared value is dropped and an empty result
                          // returned.
                          if (!prepared) return std::unexpected(prepared.error().display());
                          return {};
                        },
                        .kick_prewarm = kick_prewarm,
                    },
                };
                // Awaited here and not handed back as an awaitable, because context is a local of
                // this coroutine and has to live until the add has finished.
                co_return co_await peers_workspaces::apply_add_workspace(context, std::move(path));
              },
              .publish_notify = [daemon](std::string event_type, std::string hint) -> asio::awaitable<void> {
                // Built per notice from the server's current publisher and topics, and kept in the
                // frame while the send is awaited. The send's result is discarded, so the caller
                // is not told whether the notice went out.
                const mqtt::publisher::Publisher notify(daemon->publisher, daemon->topics);
                (void)co_await notify.publish_notify(std::move(event_type), std::move(hint));
              },
          },
  });
}

}  // namespace keshd::daemon::server

#pragma GCC diagnostic pop
