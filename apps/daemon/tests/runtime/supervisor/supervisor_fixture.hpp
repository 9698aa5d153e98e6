/*
 * Tests put runtimes in the table with add and changes in the coordinator with record, then call
 * the supervisor and look at the effects. Stop requests end up in stops_, calls to the backend in
 * the fake behind fake_, and open changes are read back with pending. The coroutines are run to
 * their end by run_awaitable, so the helpers can be used like ordinary calls.
 */
#pragma once

// A supervisor over a real runtime table in a temporary home, with the
// scripted agent backend, a real workspace folder, and a stop operation that
// records which runtimes it was asked to stop and marks them Stopped (the
// table's own stop is exercised by its own tests).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/supervisor/supervisor.hpp"

namespace keshd::runtime::supervisor::test_support {

namespace fs = std::filesystem;
using kesh::AgentStatus;
using refresh::RefreshChangeKind;
using refresh::RefreshSource;
using refresh::WorkspaceRefreshState;
using testing::run_awaitable;

// The id is noted before the lookup, so a request for an unknown or already stopped runtime is
// listed too, though it returns false. The list and the id are taken by value because the
// coroutine may run after the caller's own copies are gone; the manager is a reference and must
// outlive it.
inline boost::asio::awaitable<bool> record_stop(std::shared_ptr<std::vector<std::string>> stops,
                                                RuntimeManager& manager, std::string runtime_id) {
  stops->push_back(runtime_id);
  RuntimeHandle* handle = manager.get_handle(runtime_id);
  if (!handle || handle->status == AgentStatus::AGENT_STATUS_STOPPED) co_return false;
  handle->status = AgentStatus::AGENT_STATUS_STOPPED;
  co_return true;
}

class SupervisorFixture : public ::testing::Test {
 protected:
  SupervisorFixture() : layout_(home_.keshd_home()), workspace_(home_.home() / "work" / "ws-a") {
    fs::create_directories(workspace_);
    auto fake = std::make_unique<testing::FakeAgentBackend>();
    // The raw pointer is taken before ownership moves into the manager, and it is valid only as
    // long as that manager keeps the backend.
    fake_ = fake.get();
    manager_ = std::make_shared<SharedRuntimeManager>(
        std::make_unique<RuntimeManager>(layout_, default_launch_configs(), nullptr, std::move(fake)));
    // stops_ already has its list here, since default member initialisers run before the
    // constructor body. The callback holds its own shared pointer to the same list.
    supervisor_ = RuntimeSupervisor::create(layout_, manager_,
                                            [stops = stops_](RuntimeManager& manager, std::string id) {
                                              return record_stop(stops, manager, std::move(id));
                                            });
  }

  // Registers a runtime (its id is also its session id).
  void add(const std::string& id, AgentStatus status, const std::string& worktree,
           const std::string& workspace_id) {
    // A failed ASSERT only leaves this helper, not the calling test. No guard on the manager may
    // be held when it is called.
    auto locked = manager_->try_lock();
    ASSERT_TRUE(locked);
    // The checkout path and the workspace id are set separately, so a runtime can belong to a
    // workspace while its checkout lies elsewhere.
    RuntimeHandle handle(id, kesh::AgentType::AGENT_TYPE_PI, worktree, workspace_id);
    handle.session_id = id;
    handle.status = status;
    ASSERT_TRUE((*locked)->register_runtime(std::move(handle)));
  }
  void add_in_workspace(const std::string& id, AgentStatus status) {
    add(id, status, workspace_.string(), "ws-a");
  }

  refresh::RuntimeRefreshCoordinator& coordinator() { return *supervisor_->refresh_coordinator(); }
  void record(const std::string& id, const fs::path& path, RefreshChangeKind kind, RefreshSource source) {
    run_awaitable(coordinator().record_change(id, path, kind, source));
  }
  std::vector<WorkspaceRefreshState> pending() {
    return run_awaitable(coordinator().pending_workspace_states());
  }
  std::optional<WorkspaceRefreshState> pending_for(const std::string& id) {
    // pending() returns a fresh vector that lives as long as the loop, so the match can be moved
    // out of it.
    for (WorkspaceRefreshState& state : pending())
      if (state.workspace_id == id) return std::move(state);
    return std::nullopt;
  }

  // The skills folder appears when a workspace is prepared, so it serves as the trace of that
  // step.
  bool prepared() const { return fs::exists(home_.home() / ".agents" / "skills"); }

  // Members are destroyed in reverse order, so the supervisor and the manager go before the
  // temporary home they work in.
  quorval::testing::TempHome home_;
  Layout layout_;
  fs::path workspace_;
  testing::FakeAgentBackend* fake_ = nullptr;
  std::shared_ptr<std::vector<std::string>> stops_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<SharedRuntimeManager> manager_;
  std::shared_ptr<RuntimeSupervisor> supervisor_;
};

}  // namespace keshd::runtime::supervisor::test_support
