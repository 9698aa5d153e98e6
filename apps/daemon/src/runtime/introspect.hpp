#pragma once

// Where the introspection tool (quorval-introspect, the program agents start
// as an MCP server) is found, and whether the device MCP file's entry for it
// still names a usable program.

#include <optional>
#include <string>

namespace keshd::runtime {

// QUORVAL_INTROSPECT_BIN trimmed, when it names an existing file. Set but
// naming none: logs "QUORVAL_INTROSPECT_BIN set but file missing; falling
// back" and answers none.
std::optional<std::string> injected_introspect_binary();

}  // namespace keshd::runtime
