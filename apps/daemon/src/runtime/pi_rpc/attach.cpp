/*
 * Binds an agent session to a pool host and hands back the metadata the runtime starts with. The
 * flow in attach is fixed: get the host, check the resume path, establish the session in the
 * host's dialect, list models, choose one, store the route, then advertise commands. Failures up
 * to the established session end the attach, while a failed model or command listing only shortens
 * the answer. The session id links the host's own bookkeeping, the shared route table and the
 * events sent to the runtime.
 */
#include "runtime/pi_rpc/attach.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "runtime/events/sink.hpp"
#include "runtime/pi_rpc/effective_mcp.hpp"
#include "runtime/pi_rpc/model_ids.hpp"
#include "runtime/pi_rpc/permissions.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/responses.hpp"
#include "runtime/pi_rpc/routes.hpp"
#include "runtime/pi_rpc/session_paths.hpp"
#include "runtime/pi_rpc/session_ready.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "workspace/model_catalog/model_resolution.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using Host = std::shared_ptr<process::PiProcess>;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Builds a request that holds only its type; callers add further members before sending it.
Json command_of(std::string_view type) {
  Json command = Json::object();
  command["type"] = std::string(type);
  return command;
}

// The string at "/data/<key>" when it is a non-empty string.
std::optional<std::string> data_text(const Json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  const auto member = data->find(key);
  // An empty string counts as missing, so a host answering "sessionFile": "" takes the same path
  // in the callers as one that leaves the member out.
  if (member == data->end() || !member->is_string() || member->get_ref<const std::string&>().empty())
    return std::nullopt;
  return member->get<std::string>();
}

// One wording for the three refusals that forbid a fallback: a failed open, a failed switch and a
// path outside the session directory.
std::string not_resumable(std::string_view path, std::string_view reason) {
  return fmt::format("pi session {} not resumable (new-session fallback forbidden): {}", path, reason);
}

// "<provider>/<id>" of get_state's "/data/model", when it names both.
std::optional<std::string> state_model(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  const auto model = data->find("model");
  if (model == data->end() || !model->is_object()) return std::nullopt;
  const auto provider = model->find("provider");
  auto id = model->find("id");
  // "modelId" is read only when "id" is absent: {"provider":"p","modelId":"m"} gives "p/m". An
  // "id" that is present but not a string gives no model at all.
  if (id == model->end()) id = model->find("modelId");
  if (provider == model->end() || !provider->is_string() || id == model->end() || !id->is_string())
    return std::nullopt;
  return provider->get<std::string>() + "/" + id->get<std::string>();
}

// Picks the model to report for the session. A requested model wins unless the host rejects it;
// otherwise the session's own model and the request's candidates are matched against the offered
// list. The reference parameters stay valid across the awaits because attach awaits this call
// directly and owns what they refer to.
asio::awaitable<std::optional<std::string>> choose_model(process::PiProcess& host, bool legacy,
                                                         const std::string& session_id,
                                                         const backend::AttachRequest& request,
                                                         const std::vector<kesh::ModelInfo>& models) {
  std::optional<std::string> current;
  if (request.requested_model && !request.requested_model->empty()) {
    current = request.requested_model;
    // Only an id that splits into provider and model is sent to the host. One that does not split
    // is reported as the current model without a set_model request.
    if (const auto parts = split_model_id(*current)) {
      Json set = command_of("set_model");
      set["provider"] = parts->provider;
      set["modelId"] = parts->model;
      const std::expected<Json, KeshError> answer =
          co_await host.client()->request(with_session(std::move(set), legacy, session_id));
      if (!answer) {
        log::warn(kLogTarget, "pi initial set_model failed; keeping default",
                  {{"error", answer.error().message()}});
        // Clearing the choice sends control on to the get_state branch below, so a rejected model
        // is never reported as current.
        current.reset();
      }
    }
  }
  if (current) co_return current;

  std::optional<std::string> session_model;
  // A failed get_state is not fatal: session_model stays empty and the candidates alone are left
  // to decide.
  const std::expected<Json, KeshError> state =
      co_await host.client()->request(with_session(command_of("get_state"), legacy, session_id));
  if (state) session_model = state_model(*state);
  std::vector<std::string> available;
  available.reserve(models.size());
  for (const kesh::ModelInfo& model : models)
    available.push_back(model.id);
  co_return workspace::model_catalog::first_available(session_model, request.model_candidates, available);
}

}  // namespace

std::optional<std::string> resume_path_of(const std::optional<std::string>& acp_session_id) {
  // The size test rejects a bare "pi:", which names no file. "pi:/s/a.jsonl" passes and yields
  // "/s/a.jsonl".
  if (!acp_session_id || acp_session_id->size() <= 3 || !acp_session_id->starts_with("pi:"))
    return std::nullopt;
  return acp_session_id->substr(3);
}

asio::awaitable<std::expected<EstablishedSession, std::string>> host_establish_session(
    Shared& shared, Host host, std::optional<std::string> resume_path, bool resume_only) {
  // Runs before the open, while the session about to be added is not yet in the open-session
  // table.
  co_await evict_over_session_cap(shared, *host);

  std::optional<Json> answer;
  if (resume_path) {
    Json open = command_of("open_session");
    open["sessionPath"] = *resume_path;
    std::expected<Json, KeshError> opened = co_await host->client()->request(std::move(open));
    // A failed open either ends the attach, when resume_only is set, or leaves answer empty so
    // that the new_session step below runs.
    if (opened) {
      answer = std::move(*opened);
    } else if (resume_only) {
      co_return std::unexpected(not_resumable(*resume_path, opened.error().message()));
    } else {
      log::warn(kLogTarget, "pi session not resumable; creating a new one",
                {{"path", *resume_path}, {"error", opened.error().message()}});
    }
  }
  // Empty here means there was no path to resume, or that its open failed and a fallback is
  // allowed. Both kinds of answer are read by the same code from here on.
  if (!answer) {
    std::expected<Json, KeshError> created = co_await host->client()->request(command_of("new_session"));
    if (!created)
      co_return std::unexpected(fmt::format("pi new_session failed: {}", created.error().message()));
    answer = std::move(*created);
  }

  EstablishedSession session;
  const std::optional<std::string> id = data_text(*answer, "sessionId");
  if (!id) co_return std::unexpected(std::string("pi host returned no sessionId"));
  session.session_id = *id;
  if (auto file = data_text(*answer, "sessionFile")) {
    session.session_file = std::move(*file);
  } else if (id->starts_with("pi:")) {
    // A host that omits the file can still be served when the id carries it: "pi:/s/a.jsonl" gives
    // "/s/a.jsonl". An id without that prefix leaves no way to find the file, so the attach fails.
    session.session_file = id->substr(3);
  } else {
    co_return std::unexpected(std::string("pi host returned no sessionFile"));
  }
  session.leaf_id = data_text(*answer, "leafId");
  {
    // The mutex is taken after the last await and released before returning, so no suspension
    // happens while it is held. insert_or_assign also renews the time of a session that was
    // already in the table.
    std::lock_guard lock(host->open_sessions_mutex);
    host->open_sessions.insert_or_assign(session.session_id, process::PiProcess::Clock::now());
  }
  co_return session;
}

// Takes two requests because the path is read from get_state, not from the new_session answer. The
// caller must hold the host's switch lock across both, or another switch in between could make
// get_state name a different session.
asio::awaitable<std::expected<std::string, std::string>> legacy_new_session_path(process::PiProcess& host) {
  const std::expected<Json, KeshError> created = co_await host.client()->request(command_of("new_session"));
  if (!created)
    co_return std::unexpected(fmt::format("pi new_session failed: {}", created.error().message()));
  const std::expected<Json, KeshError> state = co_await host.client()->request(command_of("get_state"));
  if (!state) co_return std::unexpected(fmt::format("pi get_state failed: {}", state.error().message()));
  std::optional<std::string> file = data_text(*state, "sessionFile");
  if (!file) co_return std::unexpected(std::string("pi get_state returned no sessionFile"));
  co_return std::move(*file);
}

asio::awaitable<std::expected<EstablishedSession, std::string>> legacy_establish_session(
    Host host, std::optional<std::string> resume_path, bool resume_only) {
  // The guard lives until the coroutine returns, so the busy check, the switch and the update of
  // current_session happen as one unit for others who take this lock. An empty guard means the
  // wait for it was cancelled.
  const std::optional<core::sync::AsyncLock::Guard> switching = co_await host->switch_lock.lock();
  if (!switching) co_return std::unexpected(std::string("pi session switch cancelled"));

  // The guard is asked before any request that changes the session, and "<new>" stands in for the
  // path when there is none to resume.
  const std::expected<void, KeshError> may_switch =
      co_await guard_switch(*host, resume_path.value_or("<new>"));
  if (!may_switch) co_return std::unexpected(may_switch.error().message());

  std::optional<std::string> file;
  if (resume_path) {
    Json change = command_of("switch_session");
    change["sessionPath"] = *resume_path;
    const std::expected<Json, KeshError> switched = co_await host->client()->request(std::move(change));
    std::string reason;
    if (!switched) {
      reason = switched.error().message();
    } else {
      const auto data = switched->find("data");
      // A successful request can still report that the switch did not happen, as in
      // {"data":{"cancelled":true}}. Only a boolean true counts; a missing or differently typed
      // member means the switch went through. The contains test must come first, since indexing a
      // const object needs the key to exist.
      const bool cancelled = data != switched->end() && data->is_object() && data->contains("cancelled") &&
                             (*data)["cancelled"].is_boolean() && (*data)["cancelled"].get<bool>();
      if (cancelled)
        reason = "switch cancelled by extension";
      else
        file = *resume_path;
    }
    // An empty file covers both a failed request and a cancelled switch, with the cause kept in
    // reason for the error or the log line.
    if (!file) {
      if (resume_only) co_return std::unexpected(not_resumable(*resume_path, reason));
      log::warn(kLogTarget, "pi session not resumable; creating a new one",
                {{"path", *resume_path}, {"reason", reason}});
    }
  }
  if (!file) {
    std::expected<std::string, std::string> created = co_await legacy_new_session_path(*host);
    if (!created) co_return std::unexpected(std::move(created.error()));
    file = std::move(*created);
  }
  // The id is made from the path so that resume_path_of can later turn it back into the same file.
  // No leaf id is read in this dialect.
  EstablishedSession session{.session_id = "pi:" + *file, .session_file = *file, .leaf_id = std::nullopt};
  {
    std::lock_guard lock(host->current_session_mutex);
    host->current_session = session.session_id;
  }
  co_return session;
}

// GCC 12 inlines Asio's frame allocation into this coroutine and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<backend::AcpStartupMetadata, std::string>> attach(
    std::shared_ptr<Shared> shared, const Layout& layout, backend::AttachRequest request) {
  // The canonical form is used for the pool key, the MCP servers and the session directory, so
  // that all three refer to one spelling of the directory.
  const std::string worktree = canonical_dir(request.working_dir);

  // Only spawn_env is moved out of the request here; its other fields are still read further down.
  process::SpawnEnv env{.mcp_servers = effective_mcp_servers(layout, worktree),
                        .extra = std::move(request.spawn_env),
                        .force_env_override = request.force_env_override};
  // The key copies its parts because it is needed twice: to get the host now, and in the route,
  // which uses it to name that host.
  const process::PoolKey key{
      .env_fingerprint = request.env_fingerprint, .worktree = worktree, .domain = request.isolation};
  std::expected<Host, KeshError> ensured = shared->pool.ensure_with_env(*shared, key, std::move(env));
  if (!ensured) co_return std::unexpected(ensured.error().message());
  const Host host = std::move(*ensured);
  const bool legacy = host->mode() == process::PiSessionMode::LegacyRpc;

  std::optional<std::string> resume_path = resume_path_of(request.resume_acp_session_id);
  // The check comes before any open or switch request, so a refused path is never sent to the
  // host.
  if (resume_path && !lies_inside_session_dir(session_dir_for(layout, worktree), *resume_path)) {
    // A stored binding or cloud record named a file outside this worktree's sessions.
    log::warn(kLogTarget, "pi resume path outside the session directory refused",
              {{"path", *resume_path}, {"worktree", worktree}});
    if (request.resume_only)
      co_return std::unexpected(
          with_stderr_tail(*host, not_resumable(*resume_path, "outside the session directory")));
    resume_path.reset();
  }

  // A placeholder error that one of the two branches always overwrites.
  std::expected<EstablishedSession, std::string> established = std::unexpected(std::string());
  if (legacy)
    established = co_await legacy_establish_session(host, std::move(resume_path), request.resume_only);
  else
    established = co_await host_establish_session(*shared, host, std::move(resume_path), request.resume_only);
  if (!established) co_return std::unexpected(with_stderr_tail(*host, std::move(established.error())));
  // A reference into established, which must therefore not be moved from before the end of the
  // function.
  const std::string& session_id = established->session_id;

  std::vector<kesh::ModelInfo> models;
  if (const std::expected<Json, KeshError> listed =
          co_await host->client()->request(command_of("get_available_models"));
      listed) {
    models = models_from_response(*listed);
  } else {
    // The session remains usable without a list: models stays empty, and so the choice below has
    // no offered models to match against.
    log::warn(kLogTarget, "pi get_available_models failed", {{"error", listed.error().message()}});
  }

  std::optional<std::string> current_model =
      co_await choose_model(*host, legacy, session_id, request, models);

  // The route and the command advertisement below share this sink, so both deliver to the same
  // receiver.
  runtime::events::EventSink sink =
      runtime::events::EventSink::forward_to(shared->executor, std::move(request.events));
  {
    std::lock_guard lock(shared->routes_mutex);
    // Stored only after the last step that can fail the attach. Attaching a session that already
    // has a route replaces it, along with its sink, leaf id and access setting.
    shared->routes.insert_or_assign(session_id, Route{.host_key = key,
                                                      .session_path = established->session_file,
                                                      .completed_leaf_id = established->leaf_id,
                                                      .events = sink,
                                                      .full_access = request.full_access});
  }

  std::vector<kesh::AcpAvailableCommand> commands;
  if (const std::expected<Json, KeshError> listed =
          co_await host->client()->request(with_session(command_of("get_commands"), legacy, session_id));
      listed) {
    commands = commands_from_response(*listed);
  } else {
    log::debug(kLogTarget, "pi get_commands failed; advertising none", {{"error", listed.error().message()}});
  }
  // An empty list sends no event, whether the host offers no commands or the request failed.
  if (!commands.empty()) {
    kesh::AcpEvent event;
    event.event =
        kesh::AcpEvent::AvailableCommands{kesh::AcpAvailableCommands{.commands = std::move(commands)}};
    (void)sink.send(runtime::events::AcpEventFrame(session_id, std::move(event)));
  }

  // Must stay above the return, which moves out the models and the current model that are read
  // here.
  log::info(kLogTarget, "pi session attached",
            {{"session_id", session_id},
             {"worktree", worktree},
             {"mode", std::string(process::mode_text(host->mode()))},
             {"models", std::to_string(models.size())},
             {"initial_model", current_model.value_or("")}});

  co_return backend::AcpStartupMetadata{.models = std::move(models),
                                        .acp_session_id = session_id,
                                        .host_generation_id = host->generation_id(),
                                        .current_model = std::move(current_model)};
}

#pragma GCC diagnostic pop
}  // namespace keshd::runtime::pi_rpc
