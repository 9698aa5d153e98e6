/*
 * Models a parsed `keshd channel` command line as plain records. The output choice travels beside
 * a variant that holds one subcommand at a time, and binding a platform is an alternative of that
 * variant which itself holds a variant of per-platform credentials. Code that consumes the record
 * therefore picks the subcommand first and, for a bind, the platform second.
 */
#pragma once

// `keshd channel`: the channel bindings of the active team.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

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
  std::variant<Discord, Wecom, Feishu, Kook, Wechat, Email, Seatalk> platform;
};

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
  // Starts out as Ls, the first alternative, so reordering Action changes what a
  // default-constructed value means.
  Action action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec channel_command;

}  // namespace keshd::cli::commands
