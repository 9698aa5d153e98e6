/*
 * Answers the questions a runtime start puts to its surroundings from plain public fields, and
 * notes the calls a test may want to check. A test fills the scripted fields, such as roots or
 * assemble_error, before the start runs and reads the recorded lists afterwards. The coroutines
 * never wait on anything, so they finish as soon as they are awaited and the records stand in call
 * order. Nothing is reset between starts, so a second start on the same object adds to the same
 * records.
 */
#pragma once

// A scripted StartNeighbours for tests of the runtime start and of the
// callers that go through it: known workspace roots, a binding attach that
// resumes the session, and a record of what the start asked.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"

namespace keshd::daemon::server::runtime_lifecycle::testing {

// Records what the start asked of its neighbours and answers as scripted.
class FakeNeighbours : public StartNeighbours {
 public:
  using BackendSessionAndParticipants = backend::records::BackendSessionAndParticipants;

  // An id that is not in roots gives the error "workspace not found". The map starts empty, so a
  // test has to register each workspace it wants resolved.
  boost::asio::awaitable<std::expected<std::string, std::string>> resolve_workspace_root(
      std::string id) override {
    if (auto found = roots.find(id); found != roots.end()) co_return found->second;
    co_return std::unexpected("workspace not found");
  }
  // The path is ignored: path_owner is the answer for any path, and empty means that no workspace
  // owns it.
  boost::asio::awaitable<std::optional<std::string>> workspace_id_for_path(std::string) override {
    co_return path_owner;
  }
  std::optional<std::filesystem::path> onboarded_default_workspace_dir() override { return default_dir; }
  boost::asio::awaitable<void> watch_workspace(std::string id, std::string path, std::string) override {
    // One string for id and path, so id "w1" with path "/a" is kept as "w1@/a". The third argument
    // is dropped.
    watched.push_back(id + "@" + path);
    co_return;
  }
  bool has_session_manager() const override { return session_manager; }
  // Takes the session over by move and reports success. There is no way to script a failure here.
  std::expected<void, std::string> insert_session_from_backend(
      BackendSessionAndParticipants session) override {
    inserted.push_back(std::move(session));
    return {};
  }
  boost::asio::awaitable<std::expected<void, std::string>> ensure_session_live_subscription(
      std::string) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<void> publish_actor_state() override {
    ++actor_states;
    co_return;
  }
  boost::asio::awaitable<bool> session_has_gateway_binding(std::string) override { co_return false; }
  boost::asio::awaitable<void> publish_auto_granted_permissions(std::string,
                                                                std::vector<std::string>) override {
    co_return;
  }
  boost::asio::awaitable<void> catchup_runtime(std::string id) override {
    caught_up.push_back(id);
    co_return;
  }
  // Answers with the session id it was given, so the attach succeeds under that same id. Session
  // "s1" in workspace "w1" is recorded as "s1/w1".
  boost::asio::awaitable<std::expected<std::optional<std::string>, StartRuntimeError>>
  attach_collab_from_binding(BindingAttach attach) override {
    attaches.push_back(attach.session_id + "/" + attach.workspace_id);
    co_return std::optional<std::string>(attach.session_id);
  }
  boost::asio::awaitable<void> materialize_team_links(std::string, std::string) override { co_return; }
  bool is_main_session_worktree(const std::string&) override { return false; }
  boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> assemble_execution_context(
      std::string workspace_id, std::string working_dir, bool full_access_default,
      runtime::models::PermissionPolicy permission) override {
    // The scripted error is checked first, so a failing assembly returns no partly filled context.
    if (assemble_error) co_return std::unexpected(*assemble_error);
    runtime::ExecutionContext context;
    context.worktree = working_dir;
    // The isolation key is made from the workspace id alone, so two contexts for one workspace
    // share it even when their directories differ.
    context.isolation = runtime::IsolationDomainKey::workspace(workspace_id);
    // A fixed extra variable that a test can look for in the spawn environment. The two permission
    // values below it are passed through from the arguments.
    context.spawn_env.extra = {{"EXTRA_VAR", "1"}};
    context.spawn_env.full_access_default = full_access_default;
    context.spawn_env.permission = permission;
    co_return context;
  }
  boost::asio::awaitable<std::expected<void, std::string>> apply_pending_skills_refresh(
      std::string, std::string) override {
    co_return std::expected<void, std::string>{};
  }

  std::map<std::string, std::string> roots;
  std::optional<std::string> path_owner;
  std::optional<std::filesystem::path> default_dir;
  // True by default; a test that needs a server without a session manager must clear it before the
  // start.
  bool session_manager = true;
  std::optional<std::string> assemble_error;
  std::vector<std::string> watched;
  std::vector<BackendSessionAndParticipants> inserted;
  std::vector<std::string> caught_up;
  std::vector<std::string> attaches;
  int actor_states = 0;
};

}  // namespace keshd::daemon::server::runtime_lifecycle::testing
