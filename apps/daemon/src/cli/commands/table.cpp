/*
 * Gathers the command specs into one fixed array and offers it whole, for walking in order, or by
 * name, for a single lookup. The array stores only addresses of objects defined in the command
 * files, so a command becomes visible here by including its header and adding its pointer.
 * Position matters for the help list, while lookup depends on it only if two specs share a name.
 */
#include "cli/commands/table.hpp"

#include "cli/commands/app.hpp"
#include "cli/commands/channel.hpp"
#include "cli/commands/clear.hpp"
#include "cli/commands/config.hpp"
#include "cli/commands/cron.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/git_credential.hpp"
#include "cli/commands/git_ssh.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/install_pi.hpp"
#include "cli/commands/install_service.hpp"
#include "cli/commands/knowledge.hpp"
#include "cli/commands/manage.hpp"
#include "cli/commands/member.hpp"
#include "cli/commands/role.hpp"
#include "cli/commands/session.hpp"
#include "cli/commands/setup.hpp"
#include "cli/commands/skill.hpp"
#include "cli/commands/start.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/stop.hpp"
#include "cli/commands/team.hpp"
#include "cli/commands/test_client.hpp"
#include "cli/commands/uninstall_service.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/workspace.hpp"

namespace keshd::cli {
namespace {

// The help list shows the commands in this order.
constexpr const CommandSpec* kCommands[] = {
    &commands::start_command,
    &commands::stop_command,
    &commands::status_command,
    &commands::init_command,
    &commands::manage_command,
    &commands::setup_command,
    &commands::clear_command,
    &commands::test_client_command,
    &commands::channel_command,
    &commands::config_command,
    &commands::team_command,
    &commands::app_command,
    &commands::cron_command,
    &commands::skill_command,
    &commands::role_command,
    &commands::session_command,
    &commands::member_command,
    &commands::workspace_command,
    &commands::knowledge_command,
    &commands::doctor_command,
    &commands::install_pi_command,
    &commands::install_service_command,
    &commands::uninstall_service_command,
    &commands::update_command,
    &commands::git_ssh_command,
    &commands::git_credential_command,
};

}  // namespace

// The span views the static array without copying it, so it stays valid for the whole run and its
// length follows the entries.
std::span<const CommandSpec* const> command_table() {
  return kCommands;
}

// Compares the whole name, case included, from the front, and the first match wins. `stop` fails
// against `start` and returns at the second entry. Callers must handle null before using the
// result.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec* spec : kCommands) {
    if (spec->name == name) return spec;
  }
  return nullptr;
}

}  // namespace keshd::cli
