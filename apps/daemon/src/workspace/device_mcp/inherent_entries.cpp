/*
 * Builds the default JSON entries for the daemon's inherent servers, all from one common shape
 * with extras added for some. The builders only return values; storing them, and deciding whether
 * an existing entry stays, is left to the caller.
 */
#include "workspace/device_mcp/inherent_entries.hpp"

#include "core/text.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using quorval::records::JsonValue;

// The introspection API of the desktop program that the tool calls.
constexpr std::string_view kIntrospectApiPort = "13144";

// Exact versions of the npx servers (see the header).
constexpr std::string_view kPlaywrightPackage = "@playwright/mcp@0.0.86";
constexpr std::string_view kChromeDevtoolsPackage = "chrome-devtools-mcp@1.13.0";
constexpr std::string_view kOpenComputerUsePackage = "open-computer-use@1.1.4";

// `command` is an array holding the program and then its arguments.
JsonValue local_entry(bool enabled, JsonValue command) {
  JsonValue entry = JsonValue::object();
  entry["type"] = "local";
  entry["enabled"] = enabled;
  entry["command"] = std::move(command);
  return entry;
}

}  // namespace

JsonValue introspect_entry(std::string_view program, const Layout& layout,
                           const std::optional<std::string>& scheme) {
  // Each argument is its own element, so a program path with spaces stays whole. "--sock=" and its
  // path form one argument.
  JsonValue entry =
      local_entry(true, JsonValue::array({std::string(program), "--api-port", std::string(kIntrospectApiPort),
                                          "--sock=" + text::path_text(layout.control_endpoint())}));
  // With no scheme the "environment" key is left out altogether, rather than stored empty.
  if (scheme) entry["environment"] = JsonValue::object({{std::string(kAppSchemeVariable), *scheme}});
  return entry;
}

// The one entry that starts switched off. ensure.cpp adds it only when missing, so a user who
// enables it keeps that choice.
JsonValue playwright_entry() {
  return local_entry(false, JsonValue::array({"npx", "-y", std::string(kPlaywrightPackage)}));
}

JsonValue chrome_control_entry() {
  return local_entry(true,
                     JsonValue::array({"npx", "-y", std::string(kChromeDevtoolsPackage), "--autoConnect"}));
}

JsonValue open_computer_use_entry() {
  JsonValue entry =
      local_entry(true, JsonValue::array({"npx", "-y", std::string(kOpenComputerUsePackage), "mcp"}));
  // The same constant that ensure.cpp gives to an existing entry without a timeout.
  entry["timeout"] = kOpenComputerUseTimeout;
  entry["environment"] = JsonValue::object({{std::string(kVisualCursorVariable), "0"}});
  return entry;
}

// Adds the variable only when it is absent, so a value the user set, even one other than "0", is
// kept. An "environment" that is not an object is left alone and reported as no change.
bool ensure_visual_cursor_disabled(JsonValue& entry) {
  if (!entry.is_object()) return false;
  // An object created here always receives the variable below, so the true result covers both
  // additions.
  if (!entry.contains("environment")) entry["environment"] = JsonValue::object();
  JsonValue& environment = entry["environment"];
  if (!environment.is_object() || environment.contains(kVisualCursorVariable)) return false;
  environment[std::string(kVisualCursorVariable)] = "0";
  return true;
}

}  // namespace keshd::workspace::device_mcp
