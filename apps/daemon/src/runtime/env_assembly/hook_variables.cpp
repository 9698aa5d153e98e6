/*
 * Filters loader and interpreter hooks out of a variable map. Each name is first brought to one
 * canonical spelling and then compared, so the lists below need only upper-case forms with
 * underscores.
 */
#include "runtime/env_assembly/hook_variables.hpp"

#include <array>

namespace keshd::runtime::env_assembly {
namespace {

// The name as the alias passes of the resolution may turn it.
std::string alias_form(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '.') c = '_';
  }
  return out;
}

}  // namespace

bool is_hook_variable(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kExact{"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "NODE_OPTIONS",
                                                          "NODE_PATH"};
  const std::string form = alias_form(name);
  // A prefix test covers the whole family: "dyld.insert" becomes "DYLD_INSERT" and matches.
  if (form.starts_with("DYLD_")) return true;
  for (std::string_view hook : kExact) {
    if (form == hook) return true;
  }
  return false;
}

std::vector<std::string> drop_hook_variables(quorval::runtime_env::EnvMap& variables) {
  std::vector<std::string> dropped;
  for (auto it = variables.begin(); it != variables.end();) {
    if (is_hook_variable(it->first)) {
      // The name is copied before the erase, which destroys the entry; erase then returns the next
      // position, so this branch must not advance it.
      dropped.push_back(it->first);
      it = variables.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace keshd::runtime::env_assembly
