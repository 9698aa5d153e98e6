#pragma once

// A daemon home in a temporary HOME, with an introspection tool program on
// disk and a lookup that finds it the way the runtime supervisor's does: an
// entry is stale unless its command's first element names an existing file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "fakes/files.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/device_mcp/ensure.hpp"

namespace keshd::workspace::device_mcp::testing {

using quorval::records::JsonValue;

class DeviceHome {
 public:
  DeviceHome()
      : layout_(home_.keshd_home()), tool_((home_.home() / "tools" / "quorval-introspect").string()) {
    home_.set_env("QUORVAL_APP_SCHEME", std::nullopt);
    test_files::write_script(tool_, "exit 0\n");
    found = tool_;
  }

  const Layout& layout() const { return layout_; }
  quorval::testing::TempHome& env() { return home_; }
  const std::string& tool() const { return tool_; }
  std::filesystem::path file() const { return layout_.device_mcp_file(); }

  // What the tool lookup answers; none when the tool is "not installed".
  std::optional<std::string> found;
  // The schemes the lookup was asked for, in order.
  std::vector<std::optional<std::string>> asked;

  IntrospectLookup lookup() {
    return IntrospectLookup{.command_stale =
                                [](const JsonValue& entry) {
                                  if (!entry.is_object() || !entry.contains("command")) return true;
                                  const JsonValue& command = entry["command"];
                                  if (!command.is_array() || command.empty() || !command[0].is_string())
                                    return true;
                                  std::error_code error;
                                  return !std::filesystem::is_regular_file(command[0].get<std::string>(),
                                                                           error);
                                },
                            .resolve_binary =
                                [this](const std::optional<std::string>& scheme) {
                                  asked.push_back(scheme);
                                  return found;
                                }};
  }

  void write(const std::string& text) { test_files::write_file(file(), text); }
  std::string text() const { return test_files::read_file(file()); }
  JsonValue json() const { return quorval::records::parse_json(text()).value_or(JsonValue()); }

  // The introspection entry as ensure_device_mcp builds it from the tool.
  JsonValue introspect(const std::optional<std::string>& scheme = std::nullopt, bool enabled = true) const {
    JsonValue entry = {
        {"type", "local"},
        {"enabled", enabled},
        {"command", {tool_, "--api-port", "13144", "--sock=" + layout_.control_endpoint().string()}}};
    if (scheme) entry["environment"] = {{"QUORVAL_APP_SCHEME", *scheme}};
    return entry;
  }

 private:
  quorval::testing::TempHome home_;
  Layout layout_;
  std::string tool_;
};

}  // namespace keshd::workspace::device_mcp::testing
