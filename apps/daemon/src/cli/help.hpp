#pragma once

// Help pages and usage lines generated from the command tree.

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace keshd::cli {

// The commands from the root down to the one being described; globals of
// the ancestors belong to it too.
using CommandChain = std::vector<const Command*>;

// "keshd channel set"
std::string command_path(const CommandChain& chain);

// "keshd channel set [OPTIONS] --config-file <CONFIG_FILE> <PLATFORM>"
std::string usage_line(const CommandChain& chain);

enum class HelpForm {
  kShort,  // -h: the one-line description
  kLong,   // --help and `help`: the long description where there is one
};

std::string render_help(const CommandChain& chain, HelpForm form);

// "keshd 0.4.1-beta.135\n"
std::string render_version(const Command& root);

}  // namespace keshd::cli
