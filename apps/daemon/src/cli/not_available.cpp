// Entries of the dispatch table whose subsystem is not built yet. Each moves
// to its own module when that subsystem lands.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/app/emit.hpp"
#include "cli/app/envelope.hpp"
#include "cli/dispatch.hpp"

namespace keshd::cli {
namespace {

Outcome not_available(const std::string& command) {
  return std::unexpected(CommandError{.message = command + " is not available yet"});
}

// The JSON-answering groups say so in their envelope: the daemon side that
// would answer is unavailable in this build, and retrying will not help.
Outcome group_not_available(const std::string& group, const std::string& output) {
  return app::emit(output,
                   app::error_envelope("daemon_unavailable", "keshd " + group + " is not available yet",
                                       std::nullopt, 7, false));
}

}  // namespace

Outcome run_init(const commands::Init&) {
  return not_available("init");
}
Outcome run_manage(const commands::Manage&) {
  return not_available("manage");
}
Outcome run_test_client(const commands::TestClient&) {
  return not_available("test-client");
}
Outcome run_channel(const ChannelArgs& args) {
  return group_not_available("channel", args.output);
}
Outcome run_team(const TeamArgs& args) {
  return group_not_available("team", args.output);
}
Outcome run_app(const AppArgs& args) {
  return group_not_available("app", args.output);
}
Outcome run_cron(const CronArgs& args) {
  return group_not_available("cron", args.output);
}
Outcome run_skill(const SkillArgs& args) {
  return group_not_available("skill", args.output);
}
Outcome run_role(const RoleArgs& args) {
  return group_not_available("role", args.output);
}
Outcome run_session(const SessionArgs& args) {
  return group_not_available("session", args.output);
}
Outcome run_member(const MemberArgs& args) {
  return group_not_available("member", args.output);
}
Outcome run_workspace(const WorkspaceArgs& args) {
  return group_not_available("workspace", args.output);
}
Outcome run_knowledge(const KnowledgeArgs& args) {
  return group_not_available("knowledge", args.output);
}
Outcome run_install_pi(const commands::InstallPi&) {
  return not_available("install-pi");
}
Outcome run_git_ssh(const GitSshArgs&) {
  return not_available("git-ssh");
}
Outcome run_git_credential(const GitCredentialArgs&) {
  return not_available("git-credential");
}

}  // namespace keshd::cli
