#pragma once

// Where an agent runs, as its session prompt names it.

#include <string>

#include "runtime/host_facts.hpp"

namespace keshd::runtime::session_prompt {

struct PromptSetting {
  std::string brand;  // the brand display name
  std::string host;   // the machine's host name
  host_facts::HostFacts machine;

  // This process's brand, this machine's host name and facts.
  static PromptSetting current();
};

}  // namespace keshd::runtime::session_prompt
