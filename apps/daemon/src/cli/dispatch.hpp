#pragma once

// Hands each parsed command to the code that carries it out. One function
// per command; a command whose subsystem is not built yet answers that it
// is not available.

#include "cli/cli.hpp"
#include "cli/outcome.hpp"

namespace keshd::cli {

Outcome dispatch(const Cli& cli);

// The dispatch table: one entry per top-level command.
Outcome run_start(const commands::Start& command);
Outcome run_stop(const commands::Stop& command);
Outcome run_status(const commands::Status& command);
Outcome run_init(const commands::Init& command);
Outcome run_manage(const commands::Manage& command);
Outcome run_setup(const commands::Setup& command);
Outcome run_clear(const commands::Clear& command);
Outcome run_test_client(const commands::TestClient& command);
Outcome run_channel(const ChannelArgs& args);
Outcome run_config(const ConfigArgs& args);
Outcome run_team(const TeamArgs& args);
Outcome run_app(const AppArgs& args);
Outcome run_cron(const CronArgs& args);
Outcome run_skill(const SkillArgs& args);
Outcome run_role(const RoleArgs& args);
Outcome run_session(const SessionArgs& args);
Outcome run_member(const MemberArgs& args);
Outcome run_workspace(const WorkspaceArgs& args);
Outcome run_knowledge(const KnowledgeArgs& args);
Outcome run_doctor(const commands::Doctor& command);
Outcome run_install_pi(const commands::InstallPi& command);
Outcome run_install_service(const commands::InstallService& command);
Outcome run_uninstall_service(const commands::UninstallService& command);
Outcome run_update(const commands::Update& command);
Outcome run_git_ssh(const GitSshArgs& args);
Outcome run_git_credential(const GitCredentialArgs& args);

}  // namespace keshd::cli
