#pragma once

// The daemon's own servers in the device MCP file, as ensure_device_mcp adds
// them when they are missing. Every entry is a local command; keys come in
// the order "type", "enabled", "command", "timeout", "environment".
//
// The servers fetched with npx run code downloaded at start, so each names an
// exact published version rather than "@latest": a new release reaches users
// only when this file changes. Entries already in a user's file are left as
// they are.

#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::workspace::device_mcp {

// The published schema of the agent configuration format the file follows.
inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";

inline constexpr std::string_view kIntrospectServer = "quorval-introspect";
inline constexpr std::string_view kPlaywrightServer = "playwright";
inline constexpr std::string_view kChromeControlServer = "chrome-control";
inline constexpr std::string_view kOpenComputerUseServer = "open-computer-use";

inline constexpr std::string_view kAppSchemeVariable = "QUORVAL_APP_SCHEME";
inline constexpr std::string_view kVisualCursorVariable = "OPEN_COMPUTER_USE_VISUAL_CURSOR";
inline constexpr unsigned kOpenComputerUseTimeout = 45;

// The introspection tool started with `program`, pointed at the desktop
// program's introspection API (port 13144) and the daemon's control socket;
// "environment" with QUORVAL_APP_SCHEME only when a scheme is given.
quorval::records::JsonValue introspect_entry(std::string_view program, const Layout& layout,
                                             const std::optional<std::string>& scheme);

// Added disabled: a browser is started only for users who switch it on.
quorval::records::JsonValue playwright_entry();
quorval::records::JsonValue chrome_control_entry();
quorval::records::JsonValue open_computer_use_entry();

// Sets "environment"."OPEN_COMPUTER_USE_VISUAL_CURSOR" to "0" (creating
// "environment" when missing) unless the key is there already, whatever its
// value, or "environment" is not an object. True when it changed the entry.
bool ensure_visual_cursor_disabled(quorval::records::JsonValue& entry);

}  // namespace keshd::workspace::device_mcp
