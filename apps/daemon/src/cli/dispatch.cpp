/*
 * Routes a parsed command line to the function that carries it out. dispatch visits the variant in
 * cli.subcommand, the type of the held alternative selects one Dispatcher overload, and that
 * overload passes the record on and returns its Outcome unchanged. No state is kept and no command
 * is handled here.
 */
#include "cli/dispatch.hpp"

#include <variant>

namespace keshd::cli {
namespace {

// One overload for each record type, chosen at compile time. std::visit must be able to call the
// visitor with every alternative, so a new command type without a matching overload normally stops
// the build instead of being ignored at run time. Records are passed by const reference, so they
// are not copied on the way.
struct Dispatcher {
  Outcome operator()(const commands::Start& c) const { return run_start(c); }
  Outcome operator()(const commands::Stop& c) const { return run_stop(c); }
  Outcome operator()(const commands::Status& c) const { return run_status(c); }
  Outcome operator()(const commands::Init& c) const { return run_init(c); }
  Outcome operator()(const commands::Manage& c) const { return run_manage(c); }
  Outcome operator()(const commands::Setup& c) const { return run_setup(c); }
  Outcome operator()(const commands::Clear& c) const { return run_clear(c); }
  Outcome operator()(const commands::TestClient& c) const { return run_test_client(c); }
  Outcome operator()(const ChannelArgs& a) const { return run_channel(a); }
  Outcome operator()(const ConfigArgs& a) const { return run_config(a); }
  Outcome operator()(const TeamArgs& a) const { return run_team(a); }
  Outcome operator()(const AppArgs& a) const { return run_app(a); }
  Outcome operator()(const CronArgs& a) const { return run_cron(a); }
  Outcome operator()(const SkillArgs& a) const { return run_skill(a); }
  Outcome operator()(const RoleArgs& a) const { return run_role(a); }
  Outcome operator()(const SessionArgs& a) const { return run_session(a); }
  Outcome operator()(const MemberArgs& a) const { return run_member(a); }
  Outcome operator()(const WorkspaceArgs& a) const { return run_workspace(a); }
  Outcome operator()(const KnowledgeArgs& a) const { return run_knowledge(a); }
  Outcome operator()(const commands::Doctor& c) const { return run_doctor(c); }
  Outcome operator()(const commands::InstallPi& c) const { return run_install_pi(c); }
  Outcome operator()(const commands::InstallService& c) const { return run_install_service(c); }
  Outcome operator()(const commands::UninstallService& c) const { return run_uninstall_service(c); }
  Outcome operator()(const commands::Update& c) const { return run_update(c); }
  Outcome operator()(const GitSshArgs& a) const { return run_git_ssh(a); }
  Outcome operator()(const GitCredentialArgs& a) const { return run_git_credential(a); }
};

}  // namespace

Outcome dispatch(const Cli& cli) {
  // The visitor has no members, so a temporary is enough; the records it refers to live in cli for
  // the whole call.
  return std::visit(Dispatcher{}, cli.subcommand);
}

}  // namespace keshd::cli
