/*
 * Checks how MCP servers from several configuration layers become one flat listing with secrets
 * left out. The fixture writes the team layer into a temporary workspace; each test then adds a
 * workspace layer, calls mcp_inventory and compares the items as name:source:command strings. One
 * test covers a successful merge, the other the fallback when the workspace layer cannot be read.
 */
#include "daemon/server/mcp_inventory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/team_mcp/persisted.hpp"

namespace keshd::daemon::server {
namespace {

namespace fs = std::filesystem;

class McpInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    test_files::write_file(workspace_ / "quorval-team" / ".mcp" / "team.json",
                           R"({"mcpServers":{"zeta":{"url":"https://u:p@z.example/mcp?k=v"},)"
                           R"("Alpha":{"command":"node","args":["secret-arg"],"env":{"B":"1","A":"2"}}}})");
  }

  std::vector<std::string> names(const std::vector<quorval::AgentMcpInventoryItem>& items) const {
    std::vector<std::string> out;
    for (const auto& item : items)
      out.push_back(item.name + ":" + item.source + ":" + item.command_or_url);
    return out;
  }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path workspace_ = temp_.home() / "team-ws";
};

TEST_F(McpInventory, ListsTheMergedServersByName) {
  // The inventory first seeds the device layer, whose inherent servers then
  // appear beside the team and workspace ones.
  const fs::path tool = temp_.home() / "bin" / "quorval-introspect";
  test_files::write_script(tool, "exit 0\n");
  // Must be set before mcp_inventory runs, since the seeded quorval-introspect entry takes its
  // command from this path.
  temp_.set_env("QUORVAL_INTROSPECT_BIN", tool.string());
  test_files::write_file(
      workspace::team_mcp::workspace_mcp_path(layout_, workspace_),
      R"({"mcp":{"mine":{"command":["tool","--key","v"]},"playwright":{"command":["pw"]}}})");
  const auto items = mcp_inventory(layout_, workspace_);
  // The workspace file's playwright keeps the builtin label but runs its own pw. An array command
  // shows its first element only, and zeta's URL loses user, password, path and query.
  EXPECT_EQ(names(items), (std::vector<std::string>{
                              "Alpha:team:node", "chrome-control:builtin:npx", "mine:personal:tool",
                              "open-computer-use:builtin:npx", "playwright:builtin:pw",
                              "quorval-introspect:builtin:" + tool.string(), "zeta:team:https://z.example"}));
  EXPECT_EQ(items[0].configured_env_keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(items[4].read_only);
}

TEST_F(McpInventory, AnUnreadableWorkspaceLayerReportsTheTeamLayerOnly) {
  test_files::write_file(workspace::team_mcp::workspace_mcp_path(layout_, workspace_), "[not an object]");
  testing::LogCapture log;
  const auto items = mcp_inventory(layout_, workspace_);
  // In the fallback the team servers are labelled personal, and no builtin entries appear.
  EXPECT_EQ(names(items),
            (std::vector<std::string>{"Alpha:personal:node", "zeta:personal:https://z.example"}));
  EXPECT_EQ(log.count("warning mcp inventory: merged read failed; reporting team layer only"), 1)
      << log.text();
}

}  // namespace
}  // namespace keshd::daemon::server
