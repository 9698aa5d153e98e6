#pragma once

// The workspace control store: the daemon's control plane for one workspace
// (its provider credentials, MCP servers, roles and skills, and runtime
// status). The daemon server builds one LocalControlStore and hands it to the
// workspace HTTP API as this interface; the `manage` menu builds its own.
//
// Every operation names the workspace by its identifier (workspace_id.hpp)
// and fails with WorkspaceNotFound, before touching any file, when that does
// not decode to a usable directory. Operations are synchronous and safe to
// call from many threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/control/apply_outcome.hpp"
#include "workspace/control/error.hpp"
#include "workspace/control/mcp_server_config.hpp"
#include "workspace/control/provider_records.hpp"
#include "workspace/control/runtime_status.hpp"
#include "workspace/roles_skills/records.hpp"

namespace keshd::workspace::control {

template <class T>
using ControlResult = std::expected<T, WorkspaceControlError>;

class WorkspaceControlStore {
 public:
  virtual ~WorkspaceControlStore() = default;

  // Providers: always RestartRequired for the changes.
  virtual ControlResult<std::vector<ProviderInfo>> get_providers(std::string_view workspace_id) = 0;
  virtual ControlResult<ApplyOutcome> put_provider_auth(std::string_view workspace_id,
                                                        std::string_view provider_id,
                                                        const ProviderAuthRequest& request) = 0;
  virtual ControlResult<ApplyOutcome> delete_provider_auth(std::string_view workspace_id,
                                                           std::string_view provider_id) = 0;

  // MCP servers: the merged layers; a change is AppliedLive.
  virtual ControlResult<McpServerMap> get_mcp(std::string_view workspace_id) = 0;
  virtual ControlResult<ApplyOutcome> put_mcp(std::string_view workspace_id, const McpServerMap& servers) = 0;

  // Roles and skills.
  virtual ControlResult<roles_skills::RolesSkillsStateDto> get_roles_skills_state(
      std::string_view workspace_id) = 0;
  virtual ControlResult<std::vector<roles_skills::ManagedSkillDto>> get_skills(
      std::string_view workspace_id) = 0;
  virtual ControlResult<std::vector<roles_skills::RoleRecordDto>> get_roles(
      std::string_view workspace_id) = 0;
  virtual ControlResult<roles_skills::ManagedSkillDto> put_skill(
      std::string_view workspace_id, std::string_view name,
      const roles_skills::UpsertSkillRequest& request) = 0;
  // dir_path: the HTTP query key "dirPath". Always ReloadRequired.
  virtual ControlResult<ApplyOutcome> delete_skill(std::string_view workspace_id, std::string_view name,
                                                   const std::optional<std::string>& dir_path) = 0;
  virtual ControlResult<roles_skills::RoleRecordDto> put_role(
      std::string_view workspace_id, std::string_view name,
      const roles_skills::UpsertRoleRequest& request) = 0;
  // file_path: the HTTP query key "filePath" (a ROLE.md). Always ReloadRequired.
  virtual ControlResult<ApplyOutcome> delete_role(std::string_view workspace_id, std::string_view name,
                                                  const std::optional<std::string>& file_path) = 0;

  // Runtime, for a daemon without a runtime supervisor.
  virtual ControlResult<RuntimeStatus> get_runtime_status(std::string_view workspace_id) = 0;
  virtual ControlResult<ApplyOutcome> reload_runtime(std::string_view workspace_id) = 0;
};

}  // namespace keshd::workspace::control
