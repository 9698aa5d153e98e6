/*
 * Gives commands plain structs that own their strings and paths, with the options kept apart from
 * the subcommand chosen. A group's record pairs shared options such as `output` with a
 * `std::variant` holding one subcommand, so code that visits it sees just that subcommand's
 * fields. Nested groups repeat the pattern one level down, while four groups carry a `Matches`
 * instead. The variants hold their alternatives by value, so a record must be defined before the
 * one that contains it.
 */
#pragma once

// The records a parsed command line becomes. Field names are the argument
// identifiers of the tree; "optional" means absent when not given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/matches.hpp"

namespace keshd::cli {

// ---- the daemon and process commands ----

namespace commands {

struct Start {
  bool daemonize = false;  // accepted and ignored
  std::optional<std::filesystem::path> config;
};
struct Stop {};
struct Status {};
struct Init {
  std::optional<std::string> join_url;
};
struct Manage {};
struct Setup {
  bool print_only = false;
};
struct Clear {
  bool force = false;
};
struct Doctor {};
struct InstallPi {
  bool force = false;
};
struct InstallService {};
struct UninstallService {};
struct Update {
  bool check = false;
  bool force = false;
  bool no_restart = false;
};

}  // namespace commands

// Defined ahead of `commands::TestClient`, which holds it by value and needs the complete type. A
// default-constructed value holds `Watch`, the first alternative, so reordering the variant
// changes that default.
struct TestClientAction {
  struct Watch {};
  struct StartAgent {
    std::string worktree;
    std::string prompt;
  };
  struct Announce {
    std::string token;
  };
  struct E2e {
    std::string token;
    std::string worktree;
    std::string prompt;
  };
  std::variant<Watch, StartAgent, Announce, E2e> action;
};

namespace commands {

struct TestClient {
  std::optional<std::filesystem::path> config;
  TestClientAction action;
};

}  // namespace commands

// ---- operator commands ----

struct ChannelBindArgs {
  struct Discord {
    std::string bot_token;
    std::optional<std::string> default_username;
  };
  struct Wecom {
    std::string bot_id;
    std::string secret;
    std::optional<std::string> encoding_aes_key;
  };
  struct Feishu {
    std::string app_id;
    std::string app_secret;
  };
  struct Kook {
    std::string bot_token;
  };
  struct Wechat {
    std::string ilink_account;
    std::string ilink_token;
  };
  struct Email {
    std::string imap_host;
    // Zero is just the starting value of a record nobody has filled yet; the 16-bit type caps this
    // port and `smtp_port` at 65535.
    std::uint16_t imap_port = 0;
    std::string imap_user;
    std::string imap_pass;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_user;
    std::string smtp_pass;
  };
  struct Seatalk {
    std::string app_id;
    std::string app_secret;
  };
  // The alternative held is what tells the platforms apart; no platform name is stored beside it.
  // `Wecom` and `Feishu` could not share one struct without losing that distinction.
  std::variant<Discord, Wecom, Feishu, Kook, Wechat, Email, Seatalk> platform;
};

// `ChannelBindArgs` is itself an alternative of `Action`, so a bind is visited in two steps: first
// the action, then its `platform` variant. The other subcommands name their platform by string,
// and in `Show` that string may be absent.
struct ChannelArgs {
  struct Ls {};
  struct Show {
    std::optional<std::string> platform;
  };
  struct Set {
    std::string platform;
    std::string config_file;
  };
  struct Rm {
    std::string platform;
  };
  struct Test {
    std::string platform;
  };
  struct Reload {};
  using Action = std::variant<Ls, Show, Set, Rm, Test, Reload, ChannelBindArgs>;

  std::string output;
  Action action;
};

struct ConfigArgs {
  struct Path {};
  struct Ls {};
  struct Show {
    std::string key;
  };
  struct Set {
    std::string key;
    std::string value;
  };
  struct Rm {
    std::string key;
  };
  using Action = std::variant<Path, Ls, Show, Set, Rm>;

  std::string output;
  std::optional<std::filesystem::path> config;
  Action action;
};
using ConfigAction = ConfigArgs::Action;

// `Secrets` wraps a second variant. Removing a team's secrets with confirmation given is held as
// `Secrets` containing `SecretsRm` with `yes` true, so a visitor has to descend twice, while
// `Sync` ends at the first level.
struct TeamArgs {
  struct SecretsSet {
    std::optional<std::string> team_id;
    std::optional<std::string> team_secret_file;
    std::optional<std::string> team_secret;
  };
  struct SecretsShow {
    std::optional<std::string> team_id;
  };
  struct SecretsRm {
    std::optional<std::string> team_id;
    bool yes = false;
  };
  struct Secrets {
    std::variant<SecretsSet, SecretsShow, SecretsRm> action;
  };
  struct Sync {};
  using Action = std::variant<Secrets, Sync>;

  std::string output;
  Action action;
};

struct GitSshArgs {
  std::string app;
  std::optional<std::filesystem::path> sock;
  std::vector<std::string> args;
};

struct GitCredentialArgs {
  std::optional<std::string> app;
  std::optional<std::string> brand;
  std::optional<std::filesystem::path> sock;
  std::string operation;
};

// ---- agent-facing commands ----

struct RoleArgs {
  struct Ls {};
  struct Set {
    std::string slug;
    std::string file;
  };
  struct Rm {
    std::string slug;
  };
  using Action = std::variant<Ls, Set, Rm>;

  std::string output;
  // Stays empty when `--workspace` is not given. The current directory named in the option's help
  // is not filled in by this record, so its reader has to handle the empty case.
  std::optional<std::filesystem::path> workspace;
  Action action;
};
using RoleAction = RoleArgs::Action;

struct MemberArgs {
  struct Ls {
    std::optional<std::string> kind;
    std::optional<std::string> name;
  };
  struct Show {
    std::string who;
  };
  struct Whoami {};
  using Action = std::variant<Ls, Show, Whoami>;

  std::string output;
  Action action;
};
using MemberAction = MemberArgs::Action;

struct WorkspaceArgs {
  struct Ls {};
  struct Show {};
  struct Reload {};
  struct Diagnose {};
  struct Models {};
  struct Mcp {
    bool refresh = false;
  };
  using Action = std::variant<Ls, Show, Reload, Diagnose, Models, Mcp>;

  std::string output;
  std::optional<std::filesystem::path> workspace;
  Action action;
};

// `keshd knowledge search 渠道 接入 --limit 5` is held as `Search` with two entries in `query` and
// `limit` 5. Without `--limit` the field is empty rather than 8, which keeps "not given" distinct
// from a number the user typed. Inbox subcommands sit one variant deeper, inside `Inbox`.
struct KnowledgeArgs {
  struct Search {
    std::vector<std::string> query;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> path_prefix;
  };
  struct Read {
    std::vector<std::string> refs;
    std::optional<std::uint32_t> max_chars;
  };
  struct InboxLs {};
  struct InboxShow {
    std::string id;
  };
  struct InboxPropose {
    std::string title;
    std::string file;
    std::optional<std::string> path;
    std::optional<std::string> summary;
    std::optional<std::string> session;
  };
  struct InboxPublish {
    std::string id;
    std::optional<std::string> path;
    bool overwrite = false;
  };
  struct InboxRm {
    std::string id;
  };
  struct Inbox {
    std::variant<InboxLs, InboxShow, InboxPropose, InboxPublish, InboxRm> action;
  };
  using Action = std::variant<Search, Read, Inbox>;

  std::string output;
  Action action;
};
using KnowledgeAction = KnowledgeArgs::Action;

// The groups that declare their own subcommands (app, cron, skill,
// session) hand the chosen subcommand on as parsed; each group reads it
// into its own action record.
struct AppArgs {
  std::string output;
  Matches action;
};
struct CronArgs {
  std::string output;
  Matches action;
};
struct SkillArgs {
  std::string output;
  Matches action;
};
struct SessionArgs {
  std::string output;
  Matches action;
};

}  // namespace keshd::cli
