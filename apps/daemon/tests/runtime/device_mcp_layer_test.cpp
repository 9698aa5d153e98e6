// The runtime supervisor's step before MCP layers are used: the device file
// brought up to date with the real tool lookup, and a failure only logged.

#include "runtime/device_mcp_layer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime {
namespace {

namespace fs = std::filesystem;
using quorval::records::JsonValue;

class DeviceMcpLayer : public ::testing::Test {
 protected:
  // The environment points the tool lookup at the script written here, so the result does not
  // depend on what is installed on the machine.
  void SetUp() override {
    home_.set_env("QUORVAL_APP_SCHEME", "quorval");
    test_files::write_script(tool_, "exit 0\n");
    home_.set_env("QUORVAL_INTROSPECT_BIN", tool_.string());
  }
  // A file that does not parse gives a default JsonValue, so a test fails at its own expectations.
  JsonValue file() const {
    return quorval::records::parse_json(test_files::read_file(layout_.device_mcp_file()))
        .value_or(JsonValue());
  }

  // The order matters: members are initialised as declared, and the layout and tool path are both
  // derived from home_.
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  fs::path tool_ = home_.home() / "tools" / "quorval-introspect";
};

TEST_F(DeviceMcpLayer, SeedsTheDeviceFileWithTheInjectedTool) {
  ensure_device_mcp_layer(layout_);
  const JsonValue mcp = file()["mcp"];
  ASSERT_EQ(mcp.size(), 4u);
  EXPECT_EQ(mcp["quorval-introspect"]["command"][0], tool_.string());
  EXPECT_EQ(mcp["quorval-introspect"]["environment"]["QUORVAL_APP_SCHEME"], "quorval");
}

// The old program exists, so the entry is rebuilt because its path differs from the injected one,
// not because the file is missing. The rebuild replaces the command but keeps "enabled": false,
// the setting already in the file.
TEST_F(DeviceMcpLayer, AnEntryNamingAnotherProgramThanTheInjectedOneIsRebuilt) {
  const fs::path other = home_.home() / "old" / "quorval-introspect";
  test_files::write_script(other, "exit 0\n");
  test_files::write_file(
      layout_.device_mcp_file(),
      R"({"mcp": {"quorval-introspect": {"type": "local", "enabled": false, "command": [")" + other.string() +
          R"("], "environment": {"QUORVAL_APP_SCHEME": "quorval"}}}})");
  ensure_device_mcp_layer(layout_);
  const JsonValue entry = file()["mcp"]["quorval-introspect"];
  EXPECT_EQ(entry["command"][0], tool_.string());
  EXPECT_EQ(entry["enabled"], false);
}

// The text is valid JSON, but "mcp" is an array where an object is needed. The call returns
// normally, logs one warning and leaves the file's bytes as they were.
TEST_F(DeviceMcpLayer, AFailureIsLoggedAndTheFileLeftAlone) {
  const std::string text = R"({"mcp": []})";
  test_files::write_file(layout_.device_mcp_file(), text);
  keshd::testing::LogCapture logs;
  ensure_device_mcp_layer(layout_);
  EXPECT_EQ(
      logs.count(
          "warning seeding device MCP config failed error=\"parse error: device mcp is not an object\""),
      1)
      << logs.text();
  EXPECT_EQ(test_files::read_file(layout_.device_mcp_file()), text);
}

}  // namespace
}  // namespace keshd::runtime
