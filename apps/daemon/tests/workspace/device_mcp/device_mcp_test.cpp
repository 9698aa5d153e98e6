// The device layer as the MCP merge reads it and as put_mcp writes it.

#include "workspace/device_mcp/device_mcp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorval/records/json.hpp"
#include "workspace/device_mcp/device_home.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using control::McpServerConfig;
using control::McpServerMap;
using quorval::records::JsonValue;
using testing::DeviceHome;
using Kind = control::WorkspaceControlError::Kind;

std::string pretty(const JsonValue& value) {
  return quorval::records::to_json(value, quorval::records::JsonStyle::pretty);
}

// A new inode number shows that the file was replaced, which a comparison of equal text could not.
// lstat examines the path itself and not a link's target; a path that cannot be examined gives 0.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A member without a field of its own, here x-note, is kept in `extra`. The "other" key beside
// "mcp" adds no server, so the count is two.
TEST(LoadDeviceMcp, ReadsEveryServerOfTheFile) {
  DeviceHome home;
  home.write(R"({"mcp": {
    "playwright": {"type": "local", "enabled": true, "command": ["npx", "-y", "p"], "x-note": [1]},
    "mine": {"type": "remote", "url": "https://example.invalid", "headers": {"Authorization": "Bearer t"}}
  }, "other": 1})");
  const McpServerMap servers = load_device_mcp(home.layout());
  ASSERT_EQ(servers.size(), 2u);
  const McpServerConfig& playwright = servers.at("playwright");
  EXPECT_EQ(playwright.type, "local");
  EXPECT_EQ(playwright.enabled, true);
  EXPECT_EQ(playwright.command, (std::vector<std::string>{"npx", "-y", "p"}));
  ASSERT_NE(playwright.extra.find("x-note"), nullptr);
  EXPECT_EQ(servers.at("mine").url, "https://example.invalid");
  EXPECT_EQ(*servers.at("mine").headers.find("Authorization"), "Bearer t");
}

// Loading is all or nothing. In the third case "ok" reads well, yet it is lost with "bad", whose
// command is a string where a list is needed.
TEST(LoadDeviceMcp, AnyServerThatDoesNotReadEmptiesTheWholeLayer) {
  const char* cases[] = {
      R"({})",
      R"({"mcp": []})",
      R"({"mcp": {"ok": {"type": "local"}, "bad": {"command": "not a list"}}})",
      R"({"mcp": {"bad": {"timeout": -1}}})",
      R"({"mcp": {"bad": 7}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    DeviceHome home;
    home.write(text);
    EXPECT_TRUE(load_device_mcp(home.layout()).empty());
  }
}

// Starts each test from the file ensure_device_mcp writes in an empty home, so the daemon's own
// servers are present and playwright is switched off.
class PutDeviceEntries : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_device_mcp(home.layout(), home.lookup()).has_value()); }

  static McpServerConfig playwright_on() {
    McpServerConfig server;
    server.type = "local";
    server.enabled = true;
    // The same command as in the file from SetUp, so `enabled` is the one value that differs
    // there.
    server.command = {"npx", "-y", "@playwright/mcp@0.0.86"};
    // Set so that the tests can show it is left out of the file.
    server.source = "inherent";
    return server;
  }

  DeviceHome home;
};

TEST_F(PutDeviceEntries, AnInherentServerIsReplacedInPlaceByExactlyTheWrittenRecord) {
  JsonValue before = home.json();
  // "mine" is not one of the daemon's own server names, so it is skipped while playwright is
  // written.
  auto changed =
      put_device_entries(home.layout(), {{"playwright", playwright_on()}, {"mine", playwright_on()}});
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_TRUE(*changed);

  // Assigning to a key that exists keeps its position, so the expected value also carries the old
  // order of the servers.
  JsonValue expected = before;
  expected["mcp"]["playwright"] = {
      {"type", "local"}, {"enabled", true}, {"command", {"npx", "-y", "@playwright/mcp@0.0.86"}}};
  EXPECT_EQ(home.json(), expected) << "source kept, a non-inherent name written, or the order changed";
  EXPECT_EQ(test_files::mode_of(home.file()), 0600u);

  // The same record again: nothing to write.
  const ino_t written = inode_of(home.file());
  auto again = put_device_entries(home.layout(), {{"playwright", playwright_on()}});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(inode_of(home.file()), written);
}

TEST_F(PutDeviceEntries, AMissingInherentServerIsAddedAtTheEnd) {
  JsonValue file = home.json();
  // Removal moves the last entry into the gap, leaving introspect, playwright, open-computer-use.
  // The put then has to append chrome-control instead of finding it.
  quorval::records::swap_remove(file["mcp"], "chrome-control");
  home.write(pretty(file));
  McpServerConfig chrome;
  chrome.type = "local";
  chrome.command = {"chrome"};
  chrome.environment.insert_or_assign("KEY", "value");
  // value_or(false) makes an error and "nothing changed" fail alike.
  ASSERT_TRUE(put_device_entries(home.layout(), {{"chrome-control", chrome}}).value_or(false));
  const JsonValue mcp = home.json()["mcp"];
  EXPECT_EQ(mcp.items().begin().key(), "quorval-introspect");
  auto last = std::prev(mcp.end());
  EXPECT_EQ(last.key(), "chrome-control");
  // `enabled` was not set on the record, so the written entry has no such key, not a default one.
  EXPECT_EQ(last.value(),
            (JsonValue{{"type", "local"}, {"command", {"chrome"}}, {"environment", {{"KEY", "value"}}}}));
}

TEST_F(PutDeviceEntries, AnEmptyMapOrOnlyOtherNamesWriteNothing) {
  // An "mcp" of this kind is a parse error once it is read. Success therefore shows that an empty
  // map returns before the file is looked at.
  home.write("{\"mcp\": 5}");
  auto changed = put_device_entries(home.layout(), {});
  ASSERT_TRUE(changed.has_value()) << "an empty map read the file";
  EXPECT_FALSE(*changed);

  // With no name to write, even the missing "mcp" object is not created.
  home.write("{}");
  changed = put_device_entries(home.layout(), {{"mine", playwright_on()}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(home.text(), "{}");
}

// The error comes before any write, so the text on disk stays the same byte for byte.
TEST_F(PutDeviceEntries, AnMcpThatIsNoObjectIsAParseErrorAndTheFileIsKept) {
  home.write("{\"mcp\": \"x\"}");
  auto changed = put_device_entries(home.layout(), {{"playwright", playwright_on()}});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), Kind::Parse);
  EXPECT_EQ(changed.error().text(), "device mcp is not an object");
  EXPECT_EQ(home.text(), "{\"mcp\": \"x\"}");
}

// Just the given server is put into the new "mcp". The remaining servers are added by
// ensure_device_mcp, not by a put.
TEST_F(PutDeviceEntries, AFileWithoutMcpGetsOne) {
  home.write(R"({"$schema": "s"})");
  ASSERT_TRUE(put_device_entries(home.layout(), {{"playwright", playwright_on()}}).value_or(false));
  EXPECT_EQ(home.json(), (JsonValue{{"$schema", "s"},
                                    {"mcp",
                                     {{"playwright",
                                       {{"type", "local"},
                                        {"enabled", true},
                                        {"command", {"npx", "-y", "@playwright/mcp@0.0.86"}}}}}}}));
}

}  // namespace
}  // namespace keshd::workspace::device_mcp
