/*
 * Compares a name against fixed literals; layer labelling in layers.cpp relies on the answer.
 */
#include "workspace/team_mcp/inherent.hpp"

namespace keshd::workspace::team_mcp {

bool is_inherent(std::string_view name) {
  return name == "quorval-introspect" || name == "playwright" || name == "chrome-control" ||
         name == "open-computer-use";
}

}  // namespace keshd::workspace::team_mcp
