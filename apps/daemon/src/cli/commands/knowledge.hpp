/*
 * Describes a parsed `keshd knowledge` command line as nested records. The top level holds the
 * output choice and one of search, read or inbox, and the inbox alternative holds a second variant
 * for its verb, so inbox commands are resolved in two steps.
 */
#pragma once

// `keshd knowledge`: the team's knowledge vault and its review inbox.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_spec.hpp"

namespace keshd::cli {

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
    // False unless asked for, so replacing an existing page takes an explicit choice.
    bool overwrite = false;
  };
  struct InboxRm {
    std::string id;
  };
  struct Inbox {
    // InboxLs comes first and is therefore the default.
    std::variant<InboxLs, InboxShow, InboxPropose, InboxPublish, InboxRm> action;
  };
  using Action = std::variant<Search, Read, Inbox>;

  std::string output;
  Action action;
};
using KnowledgeAction = KnowledgeArgs::Action;

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec knowledge_command;

}  // namespace keshd::cli::commands
