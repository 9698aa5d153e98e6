#pragma once

// The control store over this machine's files: it keeps no state and reads
// every file anew. Its one lock guards no data; it serialises the changing
// operations of this instance (put/delete of providers, MCP servers,
// skills and roles), taken after the identifier decoded and held to the end.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/layout.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::control {

// What the store asks of services built after it. The daemon server wires
// them; left empty they do nothing (the `manage` menu, tests).
struct ControlHooks {
  // Rewrites the effective MCP file of one workspace, or of every workspace
  // when given none (the device layer is shared by all).
  std::function<void(const std::optional<std::filesystem::path>& workspace)> refresh_effective_mcp;
};

class LocalControlStore final : public WorkspaceControlStore {
 public:
  explicit LocalControlStore(Layout layout, ControlHooks hooks = {});

  const Layout& layout() const { return layout_; }

  ControlResult<std::vector<ProviderInfo>> get_providers(std::string_view workspace_id) override;
  ControlResult<ApplyOutcome> put_provider_auth(std::string_view workspace_id, std::string_view provider_id,
                                                const ProviderAuthRequest& request) override;
  ControlResult<ApplyOutcome> delete_provider_auth(std::string_view workspace_id,
                                                   std::string_view provider_id) override;

  ControlResult<McpServerMap> get_mcp(std::string_view workspace_id) override;
  ControlResult<ApplyOutcome> put_mcp(std::string_view workspace_id, const McpServerMap& servers) override;

  ControlResult<roles_skills::RolesSkillsStateDto> get_roles_skills_state(
      std::string_view workspace_id) override;
  ControlResult<std::vector<roles_skills::ManagedSkillDto>> get_skills(
      std::string_view workspace_id) override;
  ControlResult<std::vector<roles_skills::RoleRecordDto>> get_roles(std::string_view workspace_id) override;
  ControlResult<roles_skills::ManagedSkillDto> put_skill(
      std::string_view workspace_id, std::string_view name,
      const roles_skills::UpsertSkillRequest& request) override;
  ControlResult<ApplyOutcome> delete_skill(std::string_view workspace_id, std::string_view name,
                                           const std::optional<std::string>& dir_path) override;
  ControlResult<roles_skills::RoleRecordDto> put_role(
      std::string_view workspace_id, std::string_view name,
      const roles_skills::UpsertRoleRequest& request) override;
  ControlResult<ApplyOutcome> delete_role(std::string_view workspace_id, std::string_view name,
                                          const std::optional<std::string>& file_path) override;

  ControlResult<RuntimeStatus> get_runtime_status(std::string_view workspace_id) override;
  ControlResult<ApplyOutcome> reload_runtime(std::string_view workspace_id) override;

 private:
  // The write lock, held by a changing operation for its whole file work.
  std::unique_lock<std::mutex> lock_writes() { return std::unique_lock(write_lock_); }
  void refresh_effective_mcp(const std::optional<std::filesystem::path>& workspace) const {
    if (hooks_.refresh_effective_mcp) hooks_.refresh_effective_mcp(workspace);
  }

  Layout layout_;
  ControlHooks hooks_;
  std::mutex write_lock_;
};

}  // namespace keshd::workspace::control
