#include "cli/cli.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/field_reader.hpp"
#include "cli/tree.hpp"
#include "quorval/types/version.hpp"

namespace keshd::cli {
namespace {

// Each reader builds one record from the matches of its command; the
// FieldReader keeps the first disagreement between tree and record.

TestClientAction read_test_client_action(FieldReader& reader) {
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return {};
  FieldReader fields(*sub);
  TestClientAction action;
  const std::string& name = sub->name();
  if (name == "watch") {
    action.action = TestClientAction::Watch{};
  } else if (name == "start-agent") {
    action.action =
        TestClientAction::StartAgent{.worktree = fields.text("worktree"), .prompt = fields.text("prompt")};
  } else if (name == "announce") {
    action.action = TestClientAction::Announce{.token = fields.text("token")};
  } else if (name == "e2e") {
    action.action = TestClientAction::E2e{
        .token = fields.text("token"), .worktree = fields.text("worktree"), .prompt = fields.text("prompt")};
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(fields);
  return action;
}

ChannelBindArgs read_channel_bind(FieldReader& bind) {
  ChannelBindArgs args;
  const Matches* sub = bind.subcommand();
  if (sub != nullptr) {
    FieldReader f(*sub);
    const std::string& name = sub->name();
    if (name == "discord") {
      args.platform = ChannelBindArgs::Discord{.bot_token = f.text("bot_token"),
                                               .default_username = f.optional_text("default_username")};
    } else if (name == "wecom") {
      args.platform = ChannelBindArgs::Wecom{.bot_id = f.text("bot_id"),
                                             .secret = f.text("secret"),
                                             .encoding_aes_key = f.optional_text("encoding_aes_key")};
    } else if (name == "feishu") {
      args.platform = ChannelBindArgs::Feishu{.app_id = f.text("app_id"), .app_secret = f.text("app_secret")};
    } else if (name == "kook") {
      args.platform = ChannelBindArgs::Kook{.bot_token = f.text("bot_token")};
    } else if (name == "wechat") {
      args.platform = ChannelBindArgs::Wechat{.ilink_account = f.text("ilink_account"),
                                              .ilink_token = f.text("ilink_token")};
    } else if (name == "email") {
      args.platform = ChannelBindArgs::Email{.imap_host = f.text("imap_host"),
                                             .imap_port = f.u16("imap_port"),
                                             .imap_user = f.text("imap_user"),
                                             .imap_pass = f.text("imap_pass"),
                                             .smtp_host = f.text("smtp_host"),
                                             .smtp_port = f.u16("smtp_port"),
                                             .smtp_user = f.text("smtp_user"),
                                             .smtp_pass = f.text("smtp_pass")};
    } else if (name == "seatalk") {
      args.platform =
          ChannelBindArgs::Seatalk{.app_id = f.text("app_id"), .app_secret = f.text("app_secret")};
    } else {
      bind.unknown_subcommand(name);
    }
    bind.adopt(f);
  }
  return args;
}

ChannelArgs read_channel(FieldReader& reader) {
  ChannelArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  const std::string& name = sub->name();
  if (name == "ls") {
    args.action = ChannelArgs::Ls{};
  } else if (name == "show") {
    args.action = ChannelArgs::Show{.platform = f.optional_text("platform")};
  } else if (name == "set") {
    args.action = ChannelArgs::Set{.platform = f.text("platform"), .config_file = f.text("config_file")};
  } else if (name == "rm") {
    args.action = ChannelArgs::Rm{.platform = f.text("platform")};
  } else if (name == "test") {
    args.action = ChannelArgs::Test{.platform = f.text("platform")};
  } else if (name == "reload") {
    args.action = ChannelArgs::Reload{};
  } else if (name == "bind") {
    args.action = read_channel_bind(f);
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(f);
  return args;
}

ConfigArgs read_config(FieldReader& reader) {
  ConfigArgs args{.output = reader.text("output"), .config = reader.optional_path("config")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  const std::string& name = sub->name();
  if (name == "path") {
    args.action = ConfigArgs::Path{};
  } else if (name == "ls") {
    args.action = ConfigArgs::Ls{};
  } else if (name == "show") {
    args.action = ConfigArgs::Show{.key = f.text("key")};
  } else if (name == "set") {
    args.action = ConfigArgs::Set{.key = f.text("key"), .value = f.text("value")};
  } else if (name == "rm") {
    args.action = ConfigArgs::Rm{.key = f.text("key")};
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(f);
  return args;
}

TeamArgs read_team(FieldReader& reader) {
  TeamArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  if (sub->name() == "sync") {
    args.action = TeamArgs::Sync{};
  } else if (sub->name() == "secrets") {
    TeamArgs::Secrets secrets;
    if (const Matches* verb = f.subcommand(); verb != nullptr) {
      FieldReader v(*verb);
      if (verb->name() == "set") {
        secrets.action = TeamArgs::SecretsSet{.team_id = v.optional_text("team_id"),
                                              .team_secret_file = v.optional_text("team_secret_file"),
                                              .team_secret = v.optional_text("team_secret")};
      } else if (verb->name() == "show") {
        secrets.action = TeamArgs::SecretsShow{.team_id = v.optional_text("team_id")};
      } else if (verb->name() == "rm") {
        secrets.action = TeamArgs::SecretsRm{.team_id = v.optional_text("team_id"), .yes = v.flag("yes")};
      } else {
        f.unknown_subcommand(verb->name());
      }
    }
    args.action = std::move(secrets);
  } else {
    reader.unknown_subcommand(sub->name());
  }
  reader.adopt(f);
  return args;
}

RoleArgs read_role(FieldReader& reader) {
  RoleArgs args{.output = reader.text("output"), .workspace = reader.optional_path("workspace")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  if (sub->name() == "ls") {
    args.action = RoleArgs::Ls{};
  } else if (sub->name() == "set") {
    args.action = RoleArgs::Set{.slug = f.text("slug"), .file = f.text("file")};
  } else if (sub->name() == "rm") {
    args.action = RoleArgs::Rm{.slug = f.text("slug")};
  } else {
    reader.unknown_subcommand(sub->name());
  }
  reader.adopt(f);
  return args;
}

MemberArgs read_member(FieldReader& reader) {
  MemberArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  if (sub->name() == "ls") {
    args.action = MemberArgs::Ls{.kind = f.optional_text("kind"), .name = f.optional_text("name")};
  } else if (sub->name() == "show") {
    args.action = MemberArgs::Show{.who = f.text("who")};
  } else if (sub->name() == "whoami") {
    args.action = MemberArgs::Whoami{};
  } else {
    reader.unknown_subcommand(sub->name());
  }
  reader.adopt(f);
  return args;
}

WorkspaceArgs read_workspace(FieldReader& reader) {
  WorkspaceArgs args{.output = reader.text("output"), .workspace = reader.optional_path("workspace")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  const std::string& name = sub->name();
  if (name == "ls") {
    args.action = WorkspaceArgs::Ls{};
  } else if (name == "show") {
    args.action = WorkspaceArgs::Show{};
  } else if (name == "reload") {
    args.action = WorkspaceArgs::Reload{};
  } else if (name == "diagnose") {
    args.action = WorkspaceArgs::Diagnose{};
  } else if (name == "models") {
    args.action = WorkspaceArgs::Models{};
  } else if (name == "mcp") {
    args.action = WorkspaceArgs::Mcp{.refresh = sub->flag("refresh")};
  } else {
    reader.unknown_subcommand(name);
  }
  return args;
}

KnowledgeArgs::Inbox read_knowledge_inbox(FieldReader& reader) {
  KnowledgeArgs::Inbox inbox;
  const Matches* verb = reader.subcommand();
  if (verb == nullptr) return inbox;
  FieldReader v(*verb);
  const std::string& name = verb->name();
  if (name == "ls") {
    inbox.action = KnowledgeArgs::InboxLs{};
  } else if (name == "show") {
    inbox.action = KnowledgeArgs::InboxShow{.id = v.text("id")};
  } else if (name == "propose") {
    inbox.action = KnowledgeArgs::InboxPropose{.title = v.text("title"),
                                               .file = v.text("file"),
                                               .path = v.optional_text("path"),
                                               .summary = v.optional_text("summary"),
                                               .session = v.optional_text("session")};
  } else if (name == "publish") {
    inbox.action = KnowledgeArgs::InboxPublish{
        .id = v.text("id"), .path = v.optional_text("path"), .overwrite = v.flag("overwrite")};
  } else if (name == "rm") {
    inbox.action = KnowledgeArgs::InboxRm{.id = v.text("id")};
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(v);
  return inbox;
}

KnowledgeArgs read_knowledge(FieldReader& reader) {
  KnowledgeArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  const std::string& name = sub->name();
  if (name == "search") {
    args.action = KnowledgeArgs::Search{.query = f.list("query"),
                                        .limit = f.optional_u32("limit"),
                                        .path_prefix = f.optional_text("path_prefix")};
  } else if (name == "read") {
    args.action = KnowledgeArgs::Read{.refs = f.list("refs"), .max_chars = f.optional_u32("max_chars")};
  } else if (name == "inbox") {
    args.action = read_knowledge_inbox(f);
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(f);
  return args;
}

// app, cron, skill and session: the output option and the chosen
// subcommand as parsed.
template <typename Args>
Args read_self_declared_group(FieldReader& reader) {
  Args args{.output = reader.text("output")};
  if (const Matches* sub = reader.subcommand(); sub != nullptr) args.action = *sub;
  return args;
}

Commands read_command(FieldReader& reader, const Matches& top) {
  FieldReader f(top);
  Commands command;
  const std::string& name = top.name();
  if (name == "start") {
    command = commands::Start{.daemonize = f.flag("daemonize"), .config = f.optional_path("config")};
  } else if (name == "stop") {
    command = commands::Stop{};
  } else if (name == "status") {
    command = commands::Status{};
  } else if (name == "init") {
    command = commands::Init{.join_url = f.optional_text("join_url")};
  } else if (name == "manage") {
    command = commands::Manage{};
  } else if (name == "setup") {
    command = commands::Setup{.print_only = f.flag("print_only")};
  } else if (name == "clear") {
    command = commands::Clear{.force = f.flag("force")};
  } else if (name == "test-client") {
    commands::TestClient test_client{.config = f.optional_path("config")};
    test_client.action = read_test_client_action(f);
    command = std::move(test_client);
  } else if (name == "channel") {
    command = read_channel(f);
  } else if (name == "config") {
    command = read_config(f);
  } else if (name == "team") {
    command = read_team(f);
  } else if (name == "app") {
    command = read_self_declared_group<AppArgs>(f);
  } else if (name == "cron") {
    command = read_self_declared_group<CronArgs>(f);
  } else if (name == "skill") {
    command = read_self_declared_group<SkillArgs>(f);
  } else if (name == "role") {
    command = read_role(f);
  } else if (name == "session") {
    command = read_self_declared_group<SessionArgs>(f);
  } else if (name == "member") {
    command = read_member(f);
  } else if (name == "workspace") {
    command = read_workspace(f);
  } else if (name == "knowledge") {
    command = read_knowledge(f);
  } else if (name == "doctor") {
    command = commands::Doctor{};
  } else if (name == "install-pi") {
    command = commands::InstallPi{.force = f.flag("force")};
  } else if (name == "install-service") {
    command = commands::InstallService{};
  } else if (name == "uninstall-service") {
    command = commands::UninstallService{};
  } else if (name == "update") {
    command = commands::Update{
        .check = f.flag("check"), .force = f.flag("force"), .no_restart = f.flag("no_restart")};
  } else if (name == "git-ssh") {
    command = GitSshArgs{.app = f.text("app"), .sock = f.optional_path("sock"), .args = f.list("args")};
  } else if (name == "git-credential") {
    command = GitCredentialArgs{.app = f.optional_text("app"),
                                .brand = f.optional_text("brand"),
                                .sock = f.optional_path("sock"),
                                .operation = f.text("operation")};
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(f);
  return command;
}

}  // namespace

namespace {

Command top_level() {
  Command root("keshd", "KESH Agent Multiplexer Daemon");
  root.version = std::string(quorval::types::kVersion);
  // Built in place: an initializer list would copy every subtree.
  std::vector<Command>& subs = root.subcommands;
  subs.reserve(26);
  subs.push_back(start_command());
  subs.push_back(stop_command());
  subs.push_back(status_command());
  subs.push_back(init_command());
  subs.push_back(manage_command());
  subs.push_back(setup_command());
  subs.push_back(clear_command());
  subs.push_back(test_client_command());
  subs.push_back(channel_command());
  subs.push_back(config_command());
  subs.push_back(team_command());
  subs.push_back(app_command());
  subs.push_back(cron_command());
  subs.push_back(skill_command());
  subs.push_back(role_command());
  subs.push_back(session_command());
  subs.push_back(member_command());
  subs.push_back(workspace_command());
  subs.push_back(knowledge_command());
  subs.push_back(doctor_command());
  subs.push_back(install_pi_command());
  subs.push_back(install_service_command());
  subs.push_back(uninstall_service_command());
  subs.push_back(update_command());
  subs.push_back(git_ssh_command());
  subs.push_back(git_credential_command());
  return root;
}

}  // namespace

Command Cli::command() {
  Command root = top_level();
  for (Command& sub : root.subcommands)
    sub.declare_deferred();
  return root;
}

Command Cli::command_for(std::span<const std::string> args) {
  Command root = top_level();
  for (Command& sub : root.subcommands) {
    const auto named = [&sub](const std::string& arg) {
      return arg == sub.name || std::ranges::find(sub.aliases, arg) != sub.aliases.end();
    };
    if (std::ranges::any_of(args, named)) sub.declare_deferred();
  }
  return root;
}

std::expected<Cli, ParseError> Cli::from_matches(const Matches& matches) {
  FieldReader reader(matches);
  const Matches* top = reader.subcommand();
  if (top == nullptr) return std::unexpected(*reader.error());
  Cli cli{.subcommand = read_command(reader, *top)};
  if (reader.error()) return std::unexpected(*reader.error());
  return cli;
}

}  // namespace keshd::cli
