#pragma once

// Builders of the top-level commands of keshd, one per command, assembled
// in help order by `Cli::command`.

#include "cli/command.hpp"

namespace keshd::cli {

// `-o, --output <OUTPUT>`: global on every group that prints the result
// envelope; "json" unless given.
Arg output_option();

// The daemon and process commands.
Command start_command();
Command stop_command();
Command status_command();
Command init_command();
Command manage_command();
Command setup_command();
Command clear_command();
Command test_client_command();
Command doctor_command();
Command install_pi_command();
Command install_service_command();
Command uninstall_service_command();
Command update_command();

// The operator commands.
Command channel_command();
Command config_command();
Command team_command();
Command git_ssh_command();
Command git_credential_command();

// The agent-facing commands.
Command app_command();
Command cron_command();
Command skill_command();
Command role_command();
Command session_command();
Command member_command();
Command workspace_command();
Command knowledge_command();

}  // namespace keshd::cli
