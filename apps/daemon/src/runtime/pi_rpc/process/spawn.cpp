/*
 * Turns a launch request into a running host process with its pipes wired up. Files and the
 * sandbox choice are settled first, while a failure has nothing to undo. After that a generation
 * id is minted and a token issued for it, so each later failure has to withdraw the generation
 * before it returns. The environment is built before the command line, because the sandbox grants
 * depend on variables the host will really see. Once the child runs, its stdin goes to the client,
 * and its stdout and stderr go to two coroutines on the shared executor that hold the host and the
 * backend state only weakly.
 */
#include "runtime/pi_rpc/process/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/piped_child.hpp"
#include "quorval/binpath/search.hpp"
#include "runtime/agent_bin.hpp"
#include "runtime/context/service.hpp"
#include "runtime/pi_rpc/effective_mcp.hpp"
#include "runtime/pi_rpc/host_output.hpp"
#include "runtime/pi_rpc/host_records.hpp"
#include "runtime/pi_rpc/process/host_command.hpp"
#include "runtime/pi_rpc/process/host_env.hpp"
#include "runtime/pi_rpc/process/sandbox_profile.hpp"
#include "runtime/pi_rpc/process/spawn_files.hpp"
#include "runtime/pi_rpc/process/stderr_tail.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "runtime/proc_tree.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::process";

// The generator is not safe for concurrent use, so each thread has its own. An id is "pi-" and the
// 36 characters of a UUID, 39 in all.
std::string new_generation_id() {
  thread_local boost::uuids::random_generator generate;
  return "pi-" + boost::uuids::to_string(generate());
}

std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

KeshError node_missing(const fs::path& node) {
  return KeshError::agent("agent_binary_missing(pi): managed Node.js (" + text::path_text(node) +
                          ") not found; run `keshd install-pi`");
}

KeshError worktree_missing(const fs::path& worktree) {
  return KeshError::agent("pi worktree does not exist on this machine: " + text::path_text(worktree));
}

// Under the sandbox a missing node or worktree would only show as the
// sandbox's own exit, so both are looked at before any start.
std::optional<KeshError> missing_launch_place(const fs::path& node, const fs::path& worktree) {
  // The error_code overloads do not throw: a path that cannot be examined counts as missing. A
  // plain file at the worktree path counts as missing too. When both places are gone, the worktree
  // is the one reported.
  std::error_code error;
  if (!fs::is_directory(worktree, error)) return worktree_missing(worktree);
  if (!fs::exists(node, error)) return node_missing(node);
  return std::nullopt;
}

// A not_found from the start does not say whether the working directory or the program was absent,
// so the worktree is looked at again: if it is still a directory, the node is blamed. This covers
// a place that vanished after missing_launch_place had passed it. Other kinds keep the system's
// own message.
KeshError start_failed(const platform::SpawnError& error, const fs::path& node, const fs::path& worktree) {
  if (error.kind == platform::SpawnErrorKind::not_found) {
    std::error_code ignored;
    return fs::is_directory(worktree, ignored) ? node_missing(node) : worktree_missing(worktree);
  }
  return KeshError::agent("spawn pi (" + text::path_text(node) + "): " + error.message());
}

std::expected<std::vector<std::string>, KeshError> command_line(const Layout& layout, const Launch& launch,
                                                                const std::optional<fs::path>& profile,
                                                                const HostGrants& grants,
                                                                const HostFiles& files) {
  // The base command carries the node and, with a profile, the sandbox around it; an error there
  // is passed on unchanged. The mode's arguments must come after it, since they are for the script
  // that node runs.
  auto base = host_base_command(layout, launch.node, profile, grants);
  if (!base) return base;
  std::vector<std::string>& argv = *base;
  if (launch.mode == PiSessionMode::LegacyRpc) {
    argv.insert(argv.end(), {(launch.package_root / "dist" / "cli.js").native(), "--mode", "rpc",
                             "--session-dir", files.session_dir.native(), "-e", files.extension.native()});
  } else {
    // The host script path is set by prepare_host_files only in Host mode, so files must have been
    // prepared with this same launch.mode; otherwise this would read an empty optional. The
    // worktree is passed by --cwd here, while the other branch relies on the process's working
    // directory alone.
    argv.insert(argv.end(), {files.host_script->native(), "--pi-package", launch.package_root.native(),
                             "--cwd", grants.worktree.native(), "--session-dir", files.session_dir.native(),
                             "--extension", files.extension.native()});
  }
  return base;
}

// Gathers what the host needs to reach the context service. A blank socket path is left unset, so
// the host is not given a useless address. Issuing the token makes the generation known to the
// service, which is why spawn calls this before it defines its clean-up.
std::optional<HostContextVars> context_vars(const std::shared_ptr<context::RuntimeContextService>& service,
                                            const std::string& generation_id) {
  if (!service) return std::nullopt;
  HostContextVars vars;
  if (auto socket = service->socket_path(); socket && !text::is_blank(*socket)) vars.socket_path = *socket;
  vars.base_url = context_base_url(service->base_url());
  vars.token = service->issue_generation_token(generation_id);
  vars.generation_id = generation_id;
  return vars;
}

void register_generation(const std::shared_ptr<context::RuntimeContextService>& service,
                         const std::string& generation_id, const fs::path& worktree, std::uint32_t pid) {
  if (!service) return;
  if (!text::is_blank(generation_id) && !text::is_blank(worktree.native()))
    service->record_generation_worktree(generation_id, worktree.native());
  // The system reuses pids, so a pid alone does not identify a process for long; it is registered
  // together with its start time. Without a start time the process is not registered at all, but
  // the worktree recorded above stays and the host keeps running.
  const auto info = proc_tree::process_info(pid);
  if (!info) {
    log::warn(kLogTarget, "pi host start time unavailable; skills in this host cannot draw the cloud token",
              {{"pid", std::to_string(pid)}, {"generation", generation_id}});
    return;
  }
  service->register_host_process(pid, generation_id, info->start_time);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// The parameters are taken by value so that they live in the coroutine's frame. The handler that
// calls this is a plain lambda, and its captures need not outlast the call. A record that arrives
// after the backend's state is gone is dropped.
boost::asio::awaitable<void> forward_record(std::weak_ptr<Shared> shared, PoolKey key,
                                            std::weak_ptr<PiProcess> host, Json record) {
  // The reader holds the backend's state weakly: a host never keeps the
  // state that owns it alive.
  if (auto held = shared.lock())
    co_await dispatch_host_record(std::move(held), std::move(key), std::move(host), std::move(record));
}

HostOutputHandlers output_handlers(std::weak_ptr<Shared> shared, const PoolKey& key,
                                   std::weak_ptr<PiProcess> host, std::shared_ptr<PiClient> client) {
  return HostOutputHandlers{
      .on_record = [shared, key,
                    host](Json record) { return forward_record(shared, key, host, std::move(record)); },
      .on_end =
          [shared, key, host, client](std::optional<std::error_code> read_error) {
            // With the state gone nobody else would settle the requests still waiting on this
            // host, so the client, which this handler owns a share of, fails them itself.
            if (auto held = shared.lock())
              host_output_ended(held, key, host, client, read_error);
            else
              client->fail_all_pending();
          },
  };
}

// A host task's completion: an exception escaping it is a bug, logged.
auto task_end(std::string_view task) {
  // The name is kept as a view, so callers must pass text that outlives the task, as the string
  // literals below do. A null exception pointer means the coroutine ended normally.
  return [task](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      log::error(kLogTarget, "pi host task failed", {{"task", std::string(task)}, {"error", caught.what()}});
    } catch (...) {
      log::error(kLogTarget, "pi host task failed", {{"task", std::string(task)}});
    }
  };
}

}  // namespace

std::expected<std::shared_ptr<PiProcess>, KeshError> spawn(const Layout& layout, Shared& shared,
                                                           const SpawnRequest& request) {
  const fs::path worktree(request.key.worktree);
  const Launch& launch = request.launch;

  // These two steps come before the generation exists, so their failures return without
  // forget_generation. A return added below context_vars must call it.
  auto files = prepare_host_files(layout, worktree, launch.mode);
  if (!files) return std::unexpected(files.error());
  const auto sandbox = sandbox_profile_for(layout);
  if (!sandbox) return std::unexpected(sandbox.error());
  const std::optional<fs::path>& profile = *sandbox;

  const std::string generation_id = new_generation_id();
  const auto context = context_vars(request.service, generation_id);
  // The generation's token must not outlive a start that failed.
  const auto forget_generation = [&] {
    if (request.service) request.service->clear_host_generation(generation_id);
  };

  // TMPDIR is overridden only when a profile is set, since the sandbox path means something only
  // inside the sandbox. The search path is built around the node's own directory: for
  // /opt/node/bin/node that is /opt/node/bin.
  HostEnvInputs env_inputs{
      .daemon_env = current_environment(),
      .permissions_file = files->permissions_file,
      .mcp_config_path = effective_mcp_path(layout, worktree),
      .context = context,
      .mcp_tool_cache_dir = files->mcp_tool_cache_dir,
      .path_value =
          agent_bin::with_agent_bin(quorval::binpath::augmented_path_led_by(launch.node.parent_path())),
      .spawn_env = request.env,
      .tmpdir = profile ? std::optional<fs::path>(kSandboxTmpdir) : std::nullopt,
  };
  HostEnvironment env = host_environment(env_inputs);
  // Only the names are logged, because the values may be secret.
  if (!env.dropped_hooks.empty()) {
    log::warn(kLogTarget, "pi spawn env hook variables dropped", {{"names", joined(env.dropped_hooks)}});
  }

  if (auto missing = missing_launch_place(launch.node, worktree)) {
    forget_generation();
    return std::unexpected(std::move(*missing));
  }
  HostGrants grants{.worktree = worktree,
                    .session_dir = files->session_dir,
                    .mcp_tool_cache_dir = files->mcp_tool_cache_dir};
  if (profile) {
    // The agent's config directory is looked up in the finished host environment, not the
    // daemon's, so that overrides from the request count. The same goes for HOME, which joins the
    // daemon user's homes unless it is empty. Without a profile agent_dir stays unset, as there is
    // no sandbox to open for it.
    if (auto wanted = agent_config_dir(env.variables, worktree)) {
      std::vector<fs::path> homes = daemon_user_homes();
      if (auto home = env.variables.find("HOME"); home != env.variables.end() && !home->second.empty())
        homes.emplace_back(home->second);
      grants.agent_dir = sandbox_agent_dir(layout, *wanted, homes);
    }
  }

  auto argv = command_line(layout, launch, profile, grants, *files);
  if (!argv) {
    forget_generation();
    return std::unexpected(std::move(argv.error()));
  }

  // Extra variables appear only as a count, and the two named ones only as present or not, so no
  // value from the request's environment reaches the log here.
  log::info(kLogTarget, "spawning pi child",
            {{"node", text::path_text(launch.node)},
             {"package_root", text::path_text(launch.package_root)},
             {"mode", std::string(mode_text(launch.mode))},
             {"worktree", request.key.worktree},
             {"session_dir", text::path_text(files->session_dir)},
             {"sandboxed", std::string(bool_text(profile.has_value()))},
             {"force_env_override", std::string(bool_text(request.env.force_env_override))},
             {"extra_env_keys", std::to_string(request.env.extra.size())},
             {"team_provider", std::string(bool_text(request.env.extra.contains("QUORVAL_TEAM_PROVIDER")))},
             {"gateway_token", std::string(bool_text(request.env.extra.contains("qv_gateway_token")))}});

  // The command line and the variables are moved out here, so neither argv nor env.variables may
  // be read after this point.
  platform::PipedChildOptions options{
      .argv = std::move(*argv),
      .working_directory = worktree,
      .environment = std::move(env.variables),
  };
  auto child = platform::PipedChild::spawn(options);
  if (!child) {
    forget_generation();
    return std::unexpected(start_failed(child.error(), launch.node, worktree));
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // Registered as soon as the pid is known and before any of the host's output is read.
  register_generation(request.service, generation_id, worktree, pid);

  // The pipes must be taken before the child is moved into PiProcess below. Stdin and stdout are
  // both required, since without either no request or reply could pass.
  quorval::fileio::UniqueFd stdin_fd = child->take_stdin();
  if (!stdin_fd.valid()) {
    forget_generation();
    return std::unexpected(KeshError::agent("pi stdin unavailable"));
  }
  quorval::fileio::UniqueFd stdout_fd = child->take_stdout();
  if (!stdout_fd.valid()) {
    forget_generation();
    return std::unexpected(KeshError::agent("pi stdout unavailable"));
  }
  quorval::fileio::UniqueFd stderr_fd = child->take_stderr();

  // The client takes over stdin and is shared by the host object, the output reader and the end
  // handler.
  auto client = PiClient::create(shared.executor, std::move(stdin_fd));
  PiProcess::Init init{
      .generation_id = generation_id,
      .fingerprint = request.fingerprint,
      .launch_summary = request.launch_summary,
      .env = request.env,
      .client = client,
      .mode = launch.mode,
  };
  auto host = std::make_shared<PiProcess>(std::move(init), std::move(*child));
  // Both tasks get only this weak pointer, so a running reader does not keep the host alive; the
  // returned pointer does.
  const std::weak_ptr<PiProcess> weak_host = host;

  // Standard error is optional: without it the host runs with no tail. The mask is built from the
  // same extra environment and token the host was given, so those values can be found in its
  // output.
  if (stderr_fd.valid()) {
    SecretMask mask(request.env, context ? std::optional(context->token) : std::nullopt);
    boost::asio::co_spawn(shared.executor, tail_host_stderr(std::move(stderr_fd), weak_host, std::move(mask)),
                          task_end("pi stderr tail"));
  }
  // The shared state must be owned by a shared_ptr. Otherwise weak_from_this gives an empty
  // pointer, each record is dropped, and the end of output only fails the pending requests.
  boost::asio::co_spawn(shared.executor,
                        read_host_output(std::move(stdout_fd), client,
                                         output_handlers(shared.weak_from_this(), request.key, weak_host, client)),
                        task_end("pi host output reader"));
  return host;
}

}  // namespace keshd::runtime::pi_rpc::process
