#pragma once

// An in-memory team cloud for tests: workspace rows per team, agent defaults,
// a record of every call, failures on demand and a hook that runs while a
// team listing is in flight.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace keshd::testing {

class FakeBackend : public backend::Backend {
 public:
  using WorkspaceRow = backend::records::WorkspaceRow;

  // What a daemon that is not onboarded answers.
  static constexpr std::string_view kNotOnboarded =
      "daemon is not onboarded yet (no backend.toml); complete setup at /v1/setup or run `keshd init "
      "<invite-url>`";

  std::string team;
  std::string actor;
  // The rows each team lists, in the cloud's order. Lookups by id search
  // every team's rows.
  std::map<std::string, std::vector<WorkspaceRow>> team_rows;
  std::map<std::string, backend::AgentDefaults> defaults;

  // When set, every cloud call fails with it.
  std::optional<backend::BackendError> fail_all;
  std::optional<backend::BackendError> fail_defaults;
  std::optional<backend::BackendError> fail_team_listing;
  std::optional<backend::BackendError> fail_ids;
  // Runs inside get_workspaces_by_team after the rows were taken and before
  // they are returned (once, then cleared).
  std::function<boost::asio::awaitable<void>()> during_team_listing;

  static std::shared_ptr<FakeBackend> not_onboarded() {
    auto fake = std::make_shared<FakeBackend>();
    fake->fail_all = backend::BackendError::auth(std::string(kNotOnboarded));
    return fake;
  }

  void add_row(WorkspaceRow row) { team_rows[row.team_id].push_back(std::move(row)); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::string team_id() const override { return team; }
  std::string actor_id() const override { return actor; }

  backend::Pending<std::vector<WorkspaceRow>> get_workspaces_by_ids(
      std::span<const std::string> workspace_ids) override {
    std::string joined;
    for (const auto& id : workspace_ids)
      joined += (joined.empty() ? "" : ",") + id;
    record("get_workspaces_by_ids:" + joined);
    if (fail_all) co_return std::unexpected(*fail_all);
    if (fail_ids) co_return std::unexpected(*fail_ids);
    std::vector<WorkspaceRow> out;
    for (const auto& [team_id, rows] : team_rows) {
      for (const auto& row : rows) {
        for (const auto& id : workspace_ids)
          if (row.id == id) out.push_back(row);
      }
    }
    co_return out;
  }

  backend::Pending<std::vector<WorkspaceRow>> get_workspaces_by_team(std::string_view team_id) override {
    record("get_workspaces_by_team:" + std::string(team_id));
    if (fail_all) co_return std::unexpected(*fail_all);
    if (fail_team_listing) co_return std::unexpected(*fail_team_listing);
    auto it = team_rows.find(std::string(team_id));
    std::vector<WorkspaceRow> rows = it == team_rows.end() ? std::vector<WorkspaceRow>{} : it->second;
    if (during_team_listing) {
      auto hook = std::move(during_team_listing);
      during_team_listing = nullptr;
      co_await hook();
    }
    co_return rows;
  }

  backend::Pending<backend::AgentDefaults> get_agent_defaults(std::string_view agent_id) override {
    record("get_agent_defaults:" + std::string(agent_id));
    if (fail_all) co_return std::unexpected(*fail_all);
    if (fail_defaults) co_return std::unexpected(*fail_defaults);
    auto it = defaults.find(std::string(agent_id));
    if (it == defaults.end())
      co_return backend::AgentDefaults{std::string(agent_id), std::nullopt, std::nullopt};
    co_return it->second;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace keshd::testing
