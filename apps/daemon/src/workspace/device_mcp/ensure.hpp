#pragma once

// Bringing the device MCP file up to date: "$schema" and the daemon's four
// inherent servers present, retired servers gone, the introspection tool's
// entry naming a program that exists and the current app scheme. Everything
// else in the file, the users' own servers included, is kept as it stands.
// The file is written once, and only when something changed.

#include <functional>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "quorval/records/json_value.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::device_mcp {

// Where the introspection tool is found. That lookup belongs to the runtime
// supervisor, which this module may not include, so its caller hands it in
// (runtime::ensure_device_mcp_layer does).
struct IntrospectLookup {
  // Whether the "quorval-introspect" entry no longer names a usable program.
  std::function<bool(const quorval::records::JsonValue& entry)> command_stale;
  // The tool's program for the app scheme, or none when it is not found.
  std::function<std::optional<std::string>(const std::optional<std::string>& scheme)> resolve_binary;
};

// The tool is looked up (lookup.resolve_binary, which may wait for a login
// shell) only when its entry needs it, and never under the device file's
// lock: the lock is let go for the lookup and the file read again after it.
// True when the file was written. Parse "device mcp is not an object" when
// "mcp" is no object (nothing is written); Io when the write fails. A tool
// that is not found is logged and the other servers are still ensured.
control::ControlResult<bool> ensure_device_mcp(const Layout& layout, const IntrospectLookup& lookup);

}  // namespace keshd::workspace::device_mcp
