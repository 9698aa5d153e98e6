/*
 * Tests how MCP servers from the device, team and workspace layers are read, stored and merged
 * into one labelled map. shared_mcp_layers joins the device file with the team's,
 * read_persisted_mcp gives the workspace's own layer, and merge_mcp_layers lays that over the
 * shared one and sets each server's source. load_merged_mcp gives the combined result and fails on
 * an unloadable layer, where its lossy twin goes on without that layer.
 */
#include "workspace/team_mcp/layers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/device_mcp/device_mcp.hpp"
#include "workspace/team_mcp/persisted.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace fs = std::filesystem;
using control::McpServerConfig;
using control::McpServerMap;
using Kind = control::WorkspaceControlError::Kind;

McpServerMap servers(const std::string& text) {
  auto read = control::read_mcp_server_map_text(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(McpServerMap{});
}

// The servers come out in the map's own order, which in the expected text below is by name and not
// as written in the input.
std::string listing(const McpServerMap& map) {
  std::string out;
  for (const auto& [name, server] : map)
    out += name + "=" + quorval::records::to_json(server) + "\n";
  return out;
}

// source is worked out anew, whatever the input says. echoed equals the shared entry apart from
// source, note and the order of its variables, so it counts as the team's, yet the workspace's
// copy is the one kept, B before A. changed has another command and own has no shared counterpart,
// so both get "workspace", though they came in as "team" and "inherent". playwright is "inherent"
// by name, with the workspace's command.
TEST(MergeMcpLayers, LabelsEveryServerWithTheLayerItComesFrom) {
  const McpServerMap shared = servers(R"({
      "device-or-team":{"type":"local","command":["a"]},
      "playwright":{"type":"local","command":["device-copy"]},
      "echoed":{"type":"local","command":["e"],"environment":{"A":"1","B":"2"}},
      "changed":{"type":"local","command":["old"]}})");
  const McpServerMap own = servers(R"({
      "playwright":{"type":"local","command":["workspace-copy"],"source":"workspace"},
      "echoed":{"type":"local","command":["e"],"environment":{"B":"2","A":"1"},"source":"workspace","note":1},
      "changed":{"type":"local","command":["new"],"source":"team"},
      "own":{"type":"remote","url":"https://h","source":"inherent"}})");
  EXPECT_EQ(listing(merge_mcp_layers(shared, own)),
            "changed={\"type\":\"local\",\"command\":[\"new\"],\"source\":\"workspace\"}\n"
            "device-or-team={\"type\":\"local\",\"command\":[\"a\"],\"source\":\"team\"}\n"
            "echoed={\"type\":\"local\",\"command\":[\"e\"],\"environment\":{\"B\":\"2\",\"A\":\"1\"},"
            "\"source\":\"team\",\"note\":1}\n"
            "own={\"type\":\"remote\",\"url\":\"https://h\",\"source\":\"workspace\"}\n"
            "playwright={\"type\":\"local\",\"command\":[\"workspace-copy\"],\"source\":\"inherent\"}\n");
}

TEST(MergeMcpLayers, AnInherentNameIsInherentInWhicheverLayer) {
  const McpServerMap merged =
      merge_mcp_layers(servers(R"({"quorval-introspect":{}})"), servers(R"({"open-computer-use":{}})"));
  EXPECT_EQ(merged.at("quorval-introspect").source, "inherent");
  EXPECT_EQ(merged.at("open-computer-use").source, "inherent");
}

class McpLayers : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }

  fs::path layer_file() const { return workspace_mcp_path(layout_, workspace_); }
  void write_layer(const std::string& text) { test_files::write_file(layer_file(), text); }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path workspace_ = temp_.home() / "ws";
};

// The folder's name is 16 characters long and stays the same when the active team changes; the
// team's part of the path moves. layer_file() works the path out on each call, so the second check
// sees the new daemon.toml without a new Layout.
TEST_F(McpLayers, TheLayerFileLivesUnderTheActiveTeamsState) {
  const std::string key = workspace_config_dir(layout_, workspace_).filename().string();
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(layer_file(), layout_.team_state_dir("_unclaimed") / "workspaces" / key / "mcp.json");
  test_files::write_file(layout_.daemon_toml(),
                         "active_team = \"t9\"\n[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"\"\n");
  EXPECT_EQ(layer_file(), layout_.team_state_dir("t9") / "workspaces" / key / "mcp.json");
}

// Each row is a JSON object that loads. A fault under mcp, even in a single server, empties the
// whole layer without an error, so "good" is lost along with "bad". A missing file is an empty
// layer as well.
TEST_F(McpLayers, ReadsTheLayerAndTakesAMalformedOneAsEmpty) {
  struct Case {
    const char* file;
    const char* servers;
  };
  const Case cases[] = {
      {R"({"mcp":{"a":{"command":["x"]}},"workspace":"/w"})", "a={\"command\":[\"x\"]}\n"},
      {R"({"workspace":"/w"})", ""},
      {R"({"mcp":[]})", ""},
      {R"({"mcp":{"good":{},"bad":{"timeout":-1}}})", ""},
      {R"({"mcp":null})", ""},
  };
  for (const Case& c : cases) {
    write_layer(c.file);
    auto read = read_persisted_mcp(layout_, workspace_);
    ASSERT_TRUE(read.has_value()) << c.file;
    EXPECT_EQ(listing(*read), c.servers) << c.file;
  }
  fs::remove(layer_file());
  EXPECT_EQ(read_persisted_mcp(layout_, workspace_).value(), McpServerMap{});
}

// Unlike a fault under mcp, a top level that is no object, or a folder at the file's place, is an
// error. The kind is Parse even for the io failure. rfind with position 0 can match only at the
// start, so just the front of the text is compared.
TEST_F(McpLayers, AnUnloadableLayerIsAParseErrorWithTheLoadersText) {
  write_layer("[1,2]");
  auto refused = read_persisted_mcp(layout_, workspace_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Parse);
  EXPECT_EQ(refused.error().display().rfind("parse error: parse: ", 0), 0u) << refused.error().display();

  fs::remove(layer_file());
  fs::create_directories(layer_file());
  refused = read_persisted_mcp(layout_, workspace_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Parse);
  EXPECT_EQ(refused.error().display().rfind("parse error: io: ", 0), 0u) << refused.error().display();
}

// mcp is replaced whole, so "old" goes; "keep" stays, and workspace is set to the real path
// instead of /stale. Variables can hold secrets, as TOKEN suggests, and the mode is narrowed from
// 0644 to 0600 instead of being carried over.
TEST_F(McpLayers, WritingReplacesTheServersKeepsOtherMembersAndIsOwnerOnly) {
  write_layer(R"({"keep":{"x":1},"mcp":{"old":{}},"workspace":"/stale"})");
  test_files::set_mode(layer_file(), 0644);
  auto changed =
      write_persisted_mcp(layout_, workspace_, servers(R"({"new":{"environment":{"TOKEN":"t"}}})"));
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(test_files::read_file(layer_file()),
            "{\n  \"keep\": {\n    \"x\": 1\n  },\n  \"mcp\": {\n    \"new\": {\n      \"environment\": {\n"
            "        \"TOKEN\": \"t\"\n      }\n    }\n  },\n  \"workspace\": \"" +
                workspace_.string() + "\"\n}\n");
  EXPECT_EQ(test_files::mode_of(layer_file()), 0600u);
}

TEST_F(McpLayers, ANewLayerFileHoldsServersThenWorkspace) {
  ASSERT_TRUE(write_persisted_mcp(layout_, workspace_, servers(R"({"a":{}})")).value());
  EXPECT_EQ(test_files::read_file(layer_file()),
            "{\n  \"mcp\": {\n    \"a\": {}\n  },\n  \"workspace\": \"" + workspace_.string() + "\"\n}\n");
  EXPECT_EQ(test_files::mode_of(layer_file()), 0600u);
}

// The result tells whether the file was changed. Servers compare equal whatever the order of their
// variables, so the second call answers false, and the inode shows that no new file took the old
// one's place. An empty map still differs from two servers and is written.
TEST_F(McpLayers, WritingTheSameServersAgainLeavesTheFileUntouched) {
  const McpServerMap map = servers(R"({"a":{"environment":{"X":"1","Y":"2"}},"b":{}})");
  ASSERT_TRUE(write_persisted_mcp(layout_, workspace_, map).value());
  struct stat before {};
  ASSERT_EQ(::stat(layer_file().c_str(), &before), 0);
  // The same servers, another order of variables: no change.
  auto again =
      write_persisted_mcp(layout_, workspace_, servers(R"({"b":{},"a":{"environment":{"Y":"2","X":"1"}}})"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  struct stat after {};
  ASSERT_EQ(::stat(layer_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(write_persisted_mcp(layout_, workspace_, {}).value());
  EXPECT_EQ(read_persisted_mcp(layout_, workspace_).value(), McpServerMap{});
}

// Keeping the other members needs the old file loaded first, so the write gives up when that
// fails. The fault that reading reports as Parse is an Io error here.
TEST_F(McpLayers, WritingOverAnUnloadableFileFailsAndLeavesIt) {
  write_layer("[1]");
  auto refused = write_persisted_mcp(layout_, workspace_, servers(R"({"a":{}})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Io);
  EXPECT_EQ(refused.error().display().rfind("io error: parse: ", 0), 0u) << refused.error().display();
  EXPECT_EQ(test_files::read_file(layer_file()), "[1]");
}

// The team's file uses the mcpServers form and is converted before the comparison: echoed with
// just a url becomes remote, enabled and that url, which equals the workspace's entry. It is
// therefore labelled team, and the four entries give three names.
TEST_F(McpLayers, TheMergedMapLaysTheWorkspaceOverTheTeamLayer) {
  test_files::write_file(workspace_ / "quorval-team" / ".mcp" / "t.json",
                         R"({"mcpServers":{"team-only":{"command":"t"},"echoed":{"url":"https://e"}}})");
  write_layer(
      R"({"mcp":{"echoed":{"type":"remote","enabled":true,"url":"https://e"},"mine":{"command":["m"]}}})");
  auto merged = load_merged_mcp(layout_, workspace_);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->at("team-only").source, "team");
  EXPECT_EQ(merged->at("echoed").source, "team");
  EXPECT_EQ(merged->at("mine").source, "workspace");
  EXPECT_EQ(merged->size(), 3u);
}

TEST_F(McpLayers, AnUnloadableLayerFailsTheMergeButNotTheLossyMerge) {
  test_files::write_file(workspace_ / "quorval-team" / ".mcp" / "t.json", R"({"mcpServers":{"team":{}}})");
  write_layer("{not json");
  auto refused = load_merged_mcp(layout_, workspace_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Parse);

  // Inside namespace keshd the name testing finds keshd::testing, which is why the fixtures write
  // ::testing::Test for gtest's. The log line is matched up to "parse: ", as the parser's own
  // words follow.
  testing::LogCapture log;
  const McpServerMap lossy = load_merged_mcp_lossy(layout_, workspace_);
  EXPECT_EQ(lossy.size(), 1u);
  EXPECT_EQ(lossy.at("team").source, "team");
  EXPECT_EQ(
      log.count("warning workspace MCP config unreadable; using device and team servers only workspace=" +
                workspace_.string() + " error=\"parse error: parse: "),
      1)
      << log.text();
}

TEST_F(McpLayers, TeamServersReplaceDeviceServersOfTheSameName) {
  test_files::write_file(layout_.device_mcp_file(),
                         R"({"mcp":{"device-only":{"command":["d"]},"both":{"command":["device"]}}})");

  test_files::write_file(workspace_ / "quorval-team" / ".mcp" / "t.json",
                         R"({"mcpServers":{"both":{"command":"team"}}})");
  // "both" stands in the two files and the team's entry wins; "device-only" has no rival and comes
  // through. The team's command is a plain string in its file and arrives as a list of one.
  const McpServerMap shared = shared_mcp_layers(layout_, workspace_);
  EXPECT_EQ(shared.at("device-only").command, std::vector<std::string>{"d"});
  EXPECT_EQ(shared.at("both").command, std::vector<std::string>{"team"});
}

}  // namespace
}  // namespace keshd::workspace::team_mcp
