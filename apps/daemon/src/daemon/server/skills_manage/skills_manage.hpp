#pragma once

// The "skills-manage" control command: get, create or update one of the
// user's personal skill packs. Checks, in this order: `workspace_path` (a
// string, not blank, naming a directory), `action` (a string or empty), the
// home directory, then the team ownership, looked up for every action, and
// finally the action itself ("get", "create", "update", compared exactly).
//
// Replies are one compact JSON text, keys in this order:
//   failure: {"ok":false,"error":message,"errorCode":code}
//   success: {"ok":true,"result":ManageSkillResponse,"partialFailures":[...]}
// with "partialFailures" (each {"errorCode","message"}) only when a step
// after a successful write failed; the pack then stays as written.
//
// Runs on the main loop, which waits for it (cloud lookup and file work).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "quorval/records/json_value.hpp"
#include "workspace/managed_skill_writer/error.hpp"
#include "workspace/managed_skill_writer/packs.hpp"
#include "workspace/managed_skill_writer/records.hpp"

namespace keshd::runtime::refresh {
class RuntimeRefreshCoordinator;
}  // namespace keshd::runtime::refresh

namespace keshd::daemon::server::skills_manage {

using workspace::managed_skill_writer::ClaimedTeamContext;
using workspace::managed_skill_writer::ManagedSkillErrorCode;
using workspace::managed_skill_writer::ManageSkillResponse;

// One step that failed after the pack was written.
struct PartialFailure {
  std::string error_code;
  std::string message;
};

// The skill bridge's re-link after a mutation (workspace, slug, pack path):
// its warnings, or its error text.
using ReconcileAfterMutation = std::function<std::expected<std::vector<std::string>, std::string>(
    const std::filesystem::path& workspace, const std::string& slug, const std::string& pack_path)>;

struct SkillsManageServices {
  std::shared_ptr<backend::Backend> backend;
  // The user's home directory; none when unknown.
  std::function<std::optional<std::filesystem::path>()> home_dir;
  // Null while the daemon has none: the refresh step then reports a partial failure.
  std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator;
  // Empty while the daemon has no skill bridge: the step is skipped.
  ReconcileAfterMutation reconcile_after_managed_mutation;
};

boost::asio::awaitable<std::string> handle_skills_manage(const quorval::records::JsonValue& request,
                                                         const SkillsManageServices& services);

// No team for a blank team id (no cloud call); the installed team skills;
// or, when the listing fails, unavailable (logged).
boost::asio::awaitable<ClaimedTeamContext> load_team_ownership(backend::Backend& backend);

// The success reply after a create or update: the bridge re-link and the
// skills refresh record, each of whose failures becomes a partial failure.
boost::asio::awaitable<std::string> finalize_managed_mutation(const std::filesystem::path& workspace_path,
                                                              ManageSkillResponse response,
                                                              const SkillsManageServices& services);

std::string sock_error(ManagedSkillErrorCode code, const std::string& message);
std::string sock_managed_ok(const ManageSkillResponse& response, const std::vector<PartialFailure>& partial);

}  // namespace keshd::daemon::server::skills_manage
