/*
 * Exercises how the MCP servers for the pi agent are merged, filtered and kept on disk. A refresh
 * joins the servers of the workspace's team.json with those of its own layer, drops what the agent
 * cannot use, and writes the rest to mcp.effective.json together with the workspace path. A later
 * refresh without a workspace relies on that recorded path to find the folders to rebuild. The
 * tests therefore write the source files first, refresh, and then read the effective file back.
 */
#include "runtime/pi_rpc/effective_mcp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/team_mcp/persisted.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace fs = std::filesystem;

class EffectiveMcp : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }

  // The servers are given as raw JSON and replace the whole team file. This file keeps them under
  // "mcpServers", whereas the workspace layer uses "mcp".
  void team_servers(const fs::path& workspace, const std::string& servers) {
    test_files::write_file(workspace / "quorval-team" / ".mcp" / "team.json",
                           R"({"mcpServers":)" + servers + "}");
  }
  std::string effective(const fs::path& workspace) const {
    return test_files::read_file(effective_mcp_path(layout_, workspace));
  }

  // The layout and the workspace path are built from temp_, so it has to be declared first.
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path workspace_ = temp_.home() / "ws";
};

TEST_F(EffectiveMcp, WritesTheServersTheAgentCanReachAndTheWorkspacePath) {
  team_servers(workspace_, R"({"tool":{"command":"npx","args":["-y","pkg"],"env":{"TOKEN":"t"}}})");
  test_files::write_file(workspace::team_mcp::workspace_mcp_path(layout_, workspace_),
                         R"({"mcp":{"web":{"type":"remote","url":"https://h/mcp","headers":{"H":"v"},)"
                         R"("timeout":3,"note":1},"off":{"type":"remote","url":"https://o","enabled":false},)"
                         R"("bare":{}}})");
  refresh_effective_mcp(layout_, workspace_);
  const fs::path file = effective_mcp_path(layout_, workspace_);
  EXPECT_EQ(file, workspace::team_mcp::workspace_config_dir(layout_, workspace_) / "mcp.effective.json");
  auto document = quorval::records::parse_json(effective(workspace_));
  ASSERT_TRUE(document.has_value()) << effective(workspace_);
  // The command "npx" and its args become one array, and "env" becomes "environment". The unknown
  // "note" and the "timeout" are left out, as are the disabled server and "bare", which has
  // neither command nor url.
  EXPECT_EQ(
      quorval::records::to_json(*document),
      R"({"workspace":")" + workspace_.string() +
          R"(","mcp":{"tool":{"type":"local","command":["npx","-y","pkg"],"environment":{"TOKEN":"t"}},)"
          R"("web":{"type":"remote","url":"https://h/mcp","headers":{"H":"v"}}}})");
  // Environment values and headers may carry secrets, so only the owner may read the file.
  EXPECT_EQ(test_files::mode_of(file), 0600u);
}

// Which merged servers the agent gets, each alone in its workspace layer.
TEST_F(EffectiveMcp, KeepsOnlyWhatTheAgentCanUse) {
  const fs::path program = temp_.home() / "bin" / "server";
  test_files::write_file(program, "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string server;
    bool kept;
    const char* warning;  // the log line, when leaving it out is worth one
  };
  // The name is part of the case: "keshd-remote-tools" is left out although its url is good. An
  // absolute program path must exist on this machine, while a bare name such as "some-tool" is
  // kept without that check. Only a missing url or program is worth a warning.
  const Case cases[] = {
      {"keshd-remote-tools", R"({"type":"remote","url":"https://d"})", false, nullptr},
      {"disabled", R"({"type":"remote","url":"https://d","enabled":false})", false, nullptr},
      {"enabled", R"({"type":"remote","url":"https://d","enabled":true})", true, nullptr},
      {"no-url", R"({"type":"remote","url":""})", false,
       "remote MCP server has no url; not bridging it into pi server=no-url"},
      {"named-program", R"({"command":["some-tool","--flag"]})", true, nullptr},
      {"existing-path", R"({"command":[")" + program.string() + R"("]})", true, nullptr},
      {"missing-path", R"({"command":["/nowhere/server"]})", false,
       "MCP server command not found on this machine; not bridging it into pi server=missing-path "
       "path=/nowhere/server"},
      {"no-command", R"({"type":"local"})", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps the count below to that row's own warning.
    testing::LogCapture log;
    test_files::write_file(workspace::team_mcp::workspace_mcp_path(layout_, workspace_),
                           std::string(R"({"mcp":{")") + c.name + R"(":)" + c.server + "}}");
    // This call also writes the effective file, which is read next without a separate refresh.
    const auto servers = effective_mcp_servers(layout_, workspace_);
    auto document = quorval::records::parse_json(effective(workspace_));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ((*document)["mcp"].contains(c.name), c.kept);
    // The row's server is the only one, so leaving it out empties the map, and the result is then
    // no value rather than an empty one.
    EXPECT_EQ(servers.has_value(), c.kept) << "an empty map sets no variable";
    if (c.warning) {
      EXPECT_EQ(log.count(std::string("warning ") + c.warning), 1) << log.text();
    }
  }
}

TEST_F(EffectiveMcp, AnUnchangedMapLeavesTheFileAlone) {
  team_servers(workspace_, R"({"tool":{"command":"npx"}})");
  refresh_effective_mcp(layout_, workspace_);
  const fs::path file = effective_mcp_path(layout_, workspace_);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  refresh_effective_mcp(layout_, workspace_);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The inode shows a rewrite only when the file is replaced by a new one; writing in place would
  // keep the number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged map is not written again";
}

// The servers have to change between the two refreshes: an unchanged map is not written, and the
// loosened mode 0644 would stay. Finding "secret" proves that the second write took place.
TEST_F(EffectiveMcp, ARewriteMakesTheFileOwnerOnlyAgain) {
  refresh_effective_mcp(layout_, workspace_);
  test_files::set_mode(effective_mcp_path(layout_, workspace_), 0644);
  team_servers(workspace_, R"({"tool":{"url":"https://h","headers":{"Authorization":"secret"}}})");
  refresh_effective_mcp(layout_, workspace_);
  EXPECT_NE(effective(workspace_).find("secret"), std::string::npos);
  EXPECT_EQ(test_files::mode_of(effective_mcp_path(layout_, workspace_)), 0600u);
}

TEST_F(EffectiveMcp, WithoutAWorkspaceRefreshesEveryFolderNamingAnExistingDirectory) {
  const fs::path second = temp_.home() / "second";
  const fs::path gone = temp_.home() / "gone";
  fs::create_directories(second);
  fs::create_directories(gone);
  // This first refresh creates the effective files that record the three workspaces; the later
  // call without a workspace has nothing else to find them by.
  for (const fs::path& each : {workspace_, second, gone})
    refresh_effective_mcp(layout_, each);
  const std::string gone_before = effective(gone);
  const fs::path gone_file = effective_mcp_path(layout_, gone);
  fs::remove(gone);
  // Added after the first refresh, so "added" can reach the effective files only through the
  // refresh without a workspace.
  for (const fs::path& each : {workspace_, second})
    team_servers(each, R"({"added":{"command":"x"}})");

  // Hostile entries where effective files belong: skipped, never waited on.
  const fs::path folders = workspace::team_mcp::workspace_config_dir(layout_, workspace_).parent_path();
  // Opening a FIFO to read normally blocks until a writer comes, so a refresh that did so would
  // hang the test.
  fs::create_directories(folders / "fifo");
  ASSERT_EQ(::mkfifo((folders / "fifo" / "mcp.effective.json").c_str(), 0600), 0);
  const fs::path planted = temp_.home() / "planted";
  // The planted workspace exists and has a server of its own. Had the link been followed, an
  // effective file would appear for it, so the absence checked at the end shows that it was
  // skipped.
  fs::create_directories(planted);
  test_files::write_file(temp_.home() / "planted.json",
                         R"({"mcp":{},"workspace":")" + planted.string() + R"("})");
  fs::create_directories(folders / "link");
  fs::create_symlink(temp_.home() / "planted.json", folders / "link" / "mcp.effective.json");
  team_servers(planted, R"({"added":{"command":"x"}})");

  refresh_effective_mcp(layout_, std::nullopt);
  EXPECT_NE(effective(workspace_).find("added"), std::string::npos);
  EXPECT_NE(effective(second).find("added"), std::string::npos);
  // A workspace whose directory is gone keeps its old effective file, neither rewritten nor
  // removed.
  EXPECT_EQ(test_files::read_file(gone_file), gone_before);
  EXPECT_FALSE(fs::exists(effective_mcp_path(layout_, planted)));
}

// Broken JSON in the workspace layer costs only that layer's servers; the team's server still
// reaches the effective file.
TEST_F(EffectiveMcp, AnUnreadableWorkspaceLayerStillGivesTheSharedServers) {
  team_servers(workspace_, R"({"team":{"command":"t"}})");
  test_files::write_file(workspace::team_mcp::workspace_mcp_path(layout_, workspace_), "{broken");
  refresh_effective_mcp(layout_, workspace_);
  EXPECT_NE(effective(workspace_).find("\"team\""), std::string::npos);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
