/*
 * Serves a request to read, create or update a skill pack and turns each outcome into reply text.
 * handle_skills_manage validates the request, looks up what the team owns and hands the work to
 * the pack writer, whose error ends the command with a failure reply. A successful write goes on
 * to finalize_managed_mutation, which runs the bridge and refresh steps and can no longer fail the
 * command, only add warnings and partial failures. A read skips that stage and replies at once.
 */
#include "daemon/server/skills_manage/skills_manage.hpp"

#include <set>
#include <system_error>
#include <utility>

#include "backend/records/team.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/command_executor/reply.hpp"
#include "quorval/records/json.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "workspace/control/workspace_id.hpp"
#include "workspace/managed_skill_writer/json.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::skills_manage {

namespace asio = boost::asio;
namespace writer = workspace::managed_skill_writer;
using quorval::records::JsonValue;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::skills_manage";

// The string at `key`, or empty when missing or not a string.
std::string string_field(const JsonValue& request, const char* key) {
  // The type checks come before find and get, so a request that is not an object, or a number or
  // null at the key, reads as empty instead of throwing.
  if (!request.is_object()) return {};
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string manage_error(const writer::ManagedSkillError& error) {
  return sock_error(error.code, error.message);
}

}  // namespace

std::string sock_error(ManagedSkillErrorCode code, const std::string& message) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  reply["error"] = message;
  reply["errorCode"] = std::string(writer::as_str(code));
  return command_executor::reply_text(reply);
}

std::string sock_managed_ok(const ManageSkillResponse& response, const std::vector<PartialFailure>& partial) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = true;
  // The writer's JSON text is parsed back into a value so that the result nests as an object;
  // assigning the text itself would send it as one quoted string.
  reply["result"] = JsonValue::parse(writer::to_json(response));
  if (!partial.empty()) {
    JsonValue list = JsonValue::array();
    for (const auto& failure : partial) {
      JsonValue item = JsonValue::object();
      item["errorCode"] = failure.error_code;
      item["message"] = failure.message;
      list.push_back(std::move(item));
    }
    reply["partialFailures"] = std::move(list);
  }
  return command_executor::reply_text(reply);
}

asio::awaitable<ClaimedTeamContext> load_team_ownership(backend::Backend& backend) {
  const std::string team_id(text::trim_ascii(backend.team_id()));
  if (team_id.empty()) co_return ClaimedTeamContext::unclaimed();
  auto rows = co_await backend.team_skills(team_id);
  // A failed lookup is kept apart from an empty list: an empty set claims that the team has no
  // skills installed, while a failure says nothing about which slugs are the team's.
  if (!rows) {
    log::warn(kLogTarget, "team skill ownership lookup failed; managed skill mutations will fail closed",
              {{"team_id", team_id}, {"error", rows.error().message()}});
    co_return ClaimedTeamContext::ownership_unknown();
  }
  std::set<std::string> installed;
  for (const auto& row : *rows) {
    // Only installed rows count as owned: with "a" installed and "b" merely listed, the set is
    // {"a"}.
    if (row.installed) installed.insert(row.slug);
  }
  co_return ClaimedTeamContext::claimed(std::move(installed));
}

// The response is taken by value because both steps append to its warnings, so it must be
// serialised only after the second one. Neither step stops the other: a failed re-link still leads
// to the refresh record.
asio::awaitable<std::string> finalize_managed_mutation(const std::filesystem::path& workspace_path,
                                                       ManageSkillResponse response,
                                                       const SkillsManageServices& services) {
  std::vector<PartialFailure> partial;

  if (services.reconcile_after_managed_mutation) {
    auto bridged = services.reconcile_after_managed_mutation(workspace_path, response.slug, response.path);
    if (bridged) {
      response.warnings.insert(response.warnings.end(), bridged->begin(), bridged->end());
    } else {
      // A failure is told twice: the bare code among the warnings inside the result, and the code
      // with its error text in the partial failures.
      response.warnings.emplace_back("claude_bridge_reconcile_failed");
      partial.push_back({"claude_bridge_reconcile_failed", bridged.error()});
    }
  }

  std::optional<std::string> refresh_failure;
  if (!services.refresh_coordinator) {
    // Each branch that cannot record the change sets a reason, so an empty refresh_failure after
    // the chain means that the record call was made.
    refresh_failure = "refresh coordinator unavailable";
  } else if (auto workspace_id = workspace::control::encode_workspace_path(workspace_path); !workspace_id) {
    refresh_failure = "workspace path encoding failed: " + workspace_id.error().display();
  } else {
    // Recording a change cannot fail; a refused record would be logged here.
    co_await services.refresh_coordinator->record_change(*workspace_id, workspace_path,
                                                         runtime::refresh::RefreshChangeKind::Skills,
                                                         runtime::refresh::RefreshSource::Daemon);
  }
  if (refresh_failure) {
    response.warnings.emplace_back("skill_refresh_failed");
    partial.push_back({"skill_refresh_failed", *refresh_failure});
  }
  co_return sock_managed_ok(response, partial);
}

// Both parameters are references held across the awaits, so the caller must keep the request and
// the services alive until the coroutine finishes. The backend must be set, as it is dereferenced
// unchecked.
asio::awaitable<std::string> handle_skills_manage(const JsonValue& request,
                                                  const SkillsManageServices& services) {
  const auto path_field = request.is_object() ? request.find("workspace_path") : request.end();
  // The order matters: path_field may be dereferenced only once the object and end checks have
  // passed.
  if (!request.is_object() || path_field == request.end() || !path_field->is_string() ||
      text::trim_ascii(path_field->get<std::string>()).empty()) {
    co_return sock_error(ManagedSkillErrorCode::InvalidSkillFilePath, "workspace_path is required");
  }
  // The path is trimmed just as in the blank check, so " /work " names /work.
  const std::filesystem::path workspace_path(std::string(text::trim_ascii(path_field->get<std::string>())));
  std::error_code error;
  // With the error_code overload a missing or unreadable path yields false instead of an
  // exception, so it gets the same reply as a path to a plain file.
  if (!std::filesystem::is_directory(workspace_path, error)) {
    co_return sock_error(ManagedSkillErrorCode::InvalidSkillFilePath, "workspace_path does not exist");
  }
  // A missing or non-string action becomes empty here and is refused only at the end, after the
  // other checks have had their say.
  const std::string action = string_field(request, "action");
  const auto home = services.home_dir ? services.home_dir() : std::nullopt;
  if (!home) co_return sock_error(ManagedSkillErrorCode::SkillWriteFailed, "home directory not found");

  const ClaimedTeamContext team = co_await load_team_ownership(*services.backend);

  if (action == "get") {
    auto pack = writer::get_pack(*home, string_field(request, "slug"));
    if (!pack) co_return manage_error(pack.error());
    co_return sock_managed_ok(*pack, {});
  }
  if (action == "create") {
    // The whole request is decoded, so the pack's fields sit beside action and workspace_path in
    // the same object.
    auto create = quorval::records::from_json_value<writer::CreatePackRequest>(request);
    if (!create) {
      co_return sock_error(ManagedSkillErrorCode::InvalidSkillFrontmatter,
                           "invalid create request: " + create.error().to_string());
    }
    // The ownership goes to the writer along with the request, and an error from it returns before
    // any follow-up step runs.
    auto created = writer::create_pack(*home, *create, team);
    if (!created) co_return manage_error(created.error());
    co_return co_await finalize_managed_mutation(workspace_path, std::move(*created), services);
  }
  if (action == "update") {
    auto update = quorval::records::from_json_value<writer::UpdatePackRequest>(request);
    if (!update) {
      co_return sock_error(ManagedSkillErrorCode::InvalidSkillFrontmatter,
                           "invalid update request: " + update.error().to_string());
    }
    auto updated = writer::update_pack(*home, *update, team);
    if (!updated) co_return manage_error(updated.error());
    co_return co_await finalize_managed_mutation(workspace_path, std::move(*updated), services);
  }
  co_return sock_error(ManagedSkillErrorCode::InvalidSkillFilePath, "action must be create, update, or get");
}

}  // namespace keshd::daemon::server::skills_manage

#pragma GCC diagnostic pop
