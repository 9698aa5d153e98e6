/*
 * Reads and writes the MCP servers of a workspace through LocalControlStore, on real files in a
 * temporary home. get_mcp merges the team's file with the workspace's own layer and marks where
 * each server came from. put_mcp takes such a map, stores what belongs to the workspace, sends
 * inherent servers to the device file and triggers the refresh hook. The tests look at the stored
 * layer directly and at the recorded refreshes, since the merged answer alone would not show where
 * a server was stored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/control/local_control_store.hpp"
#include "workspace/control/workspace_id.hpp"
#include "workspace/device_mcp/device_mcp.hpp"
#include "workspace/team_mcp/persisted.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceControlError::Kind;

// EXPECT does not stop the test, so bad text is reported and the test goes on with an empty map
// instead of reading a missing value.
McpServerMap servers(const std::string& text) {
  auto read = read_mcp_server_map_text(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(McpServerMap{});
}

class LocalStoreMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    // Every test starts with this one team server, so a merged map has an entry even when the
    // workspace layer is empty.
    test_files::write_file(workspace_ / "quorval-team" / ".mcp" / "team.json",
                           R"({"mcpServers":{"team-server":{"command":"t"}}})");
    id_ = encode_workspace_path(workspace_).value();
  }

  std::string layer_text() const {
    return test_files::read_file(team_mcp::workspace_mcp_path(layout_, workspace_));
  }
  // Reads the layer past the store, without the team's servers. value() throws on an unreadable
  // layer, so the test of that case compares layer_text() instead.
  McpServerMap layer() const { return team_mcp::read_persisted_mcp(layout_, workspace_).value(); }

  quorval::testing::TempHome temp_;
  // Members are initialised in the order they are declared: the layout and workspace paths need
  // temp_, and store_ needs layout_.
  Layout layout_{temp_.keshd_home()};
  fs::path workspace_ = temp_.home() / "ws";
  std::string id_;
  // One entry for each refresh: a path means that workspace alone, nullopt means every workspace.
  // Declared before store_, so it outlives the store whose hook fills it.
  std::vector<std::optional<fs::path>> refreshed_;
  // The hook appends without a lock of its own, so the threaded test also relies on the store
  // making these calls one at a time.
  LocalControlStore store_{layout_, ControlHooks{.refresh_effective_mcp = [this](const auto& workspace) {
                             refreshed_.push_back(workspace);
                           }}};
};

TEST_F(LocalStoreMcp, AnUnknownWorkspaceIsRefusedBeforeAnyFileIsTouched) {
  // The identifier is well formed but its folder was never created, so the refusal is about the
  // workspace and not the encoding.
  const std::string missing = base64url_encode((temp_.home() / "missing").string());
  auto read = store_.get_mcp(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::WorkspaceNotFound);
  auto put = store_.put_mcp(missing, servers(R"({"a":{}})"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), Kind::WorkspaceNotFound);
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_FALSE(fs::exists(layout_.teams_dir()));
}

TEST_F(LocalStoreMcp, EchoingTheMergedMapBackChangesNothingItDoesNotOwn) {
  ASSERT_TRUE(store_.put_mcp(id_, servers(R"({"mine":{"command":["m"]}})")).has_value());
  auto merged = store_.get_mcp(id_);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->at("team-server").source, "team");
  EXPECT_EQ(merged->at("mine").source, "workspace");

  const std::string before = layer_text();
  // The merged map carries team-server marked "team". Storing it would turn the team's server into
  // a workspace override, so the put has to leave it out.
  auto outcome = store_.put_mcp(id_, *merged);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, ApplyOutcome::AppliedLive);
  EXPECT_EQ(layer_text(), before);
  EXPECT_EQ(quorval::records::to_json(layer()), R"({"mine":{"command":["m"]}})");
  // The device file was not changed: only this workspace is refreshed.
  ASSERT_EQ(refreshed_.size(), 2u);
  // Entry 0 comes from the first put, entry 1 from the echo.
  EXPECT_EQ(refreshed_[1], std::optional<fs::path>(workspace_));
}

TEST_F(LocalStoreMcp, ATeamServersNameIsStoredOnlyWhenMarkedAsTheWorkspaces) {
  // Without a source mark the entry is taken for an echo of the team's server and dropped, yet the
  // put succeeds. The second put marks it "workspace": it is stored without the mark, and it wins
  // over the team's entry in the merged map.
  ASSERT_TRUE(store_.put_mcp(id_, servers(R"({"team-server":{"command":["override"]}})")).has_value());
  EXPECT_EQ(layer(), McpServerMap{});
  ASSERT_TRUE(store_.put_mcp(id_, servers(R"({"team-server":{"command":["override"],"source":"workspace"}})"))
                  .has_value());
  EXPECT_EQ(quorval::records::to_json(layer()), R"({"team-server":{"command":["override"]}})");
  EXPECT_EQ(store_.get_mcp(id_)->at("team-server").source, "workspace");
}

TEST_F(LocalStoreMcp, AnEmptyBodyEmptiesTheWorkspaceLayer) {
  ASSERT_TRUE(store_.put_mcp(id_, servers(R"({"a":{},"b":{}})")).has_value());
  ASSERT_TRUE(store_.put_mcp(id_, {}).has_value());
  EXPECT_EQ(layer(), McpServerMap{});
  // The one server left is the team's, from SetUp.
  EXPECT_EQ(store_.get_mcp(id_)->size(), 1u);
}

TEST_F(LocalStoreMcp, AnUnreadableLayerFailsReadsAndWritesAlike) {
  // Valid JSON, but an array instead of an object. The put must fail too, as going on would
  // replace a layer it could not read.
  test_files::write_file(team_mcp::workspace_mcp_path(layout_, workspace_), "[1]");
  auto read = store_.get_mcp(id_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::Parse);
  auto put = store_.put_mcp(id_, servers(R"({"a":{}})"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), Kind::Io);
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_EQ(layer_text(), "[1]");
}

TEST_F(LocalStoreMcp, InherentServersGoToTheDeviceFileAndRefreshEveryWorkspace) {
  // One put is split: "playwright" goes to the device file, "mine" to the layer. The single
  // refresh with nullopt covers both.
  ASSERT_TRUE(store_.put_mcp(id_, servers(R"({"playwright":{"command":["pw"]},"mine":{}})")).has_value());
  EXPECT_EQ(quorval::records::to_json(layer()), R"({"mine":{}})");
  EXPECT_EQ(device_mcp::load_device_mcp(layout_).at("playwright").command, std::vector<std::string>{"pw"});
  ASSERT_EQ(refreshed_.size(), 1u);
  EXPECT_EQ(refreshed_[0], std::nullopt);
}

// Each put replaces the whole layer, so exactly one of the eight entries remains. Which one
// depends on timing, hence the check of the prefix alone; a mixture of two writes would give
// another size or fail to parse.
TEST_F(LocalStoreMcp, ConcurrentWritesLeaveOneWholeLayer) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      const std::string name = "writer-" + std::to_string(i);
      auto put = store_.put_mcp(id_, servers(R"({")" + name + R"(":{"environment":{"K":"v"}}})"));
      EXPECT_TRUE(put.has_value());
    });
  }
  for (auto& writer : writers)
    writer.join();
  const McpServerMap last = layer();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.begin()->first.rfind("writer-", 0), 0u);
  EXPECT_EQ(test_files::mode_of(team_mcp::workspace_mcp_path(layout_, workspace_)), 0600u);
  EXPECT_EQ(refreshed_.size(), 8u);
}

}  // namespace
}  // namespace keshd::workspace::control
