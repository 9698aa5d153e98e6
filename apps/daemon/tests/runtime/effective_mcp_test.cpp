#include "runtime/pi_rpc/effective_mcp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/team_mcp/persisted.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace fs = std::filesystem;

class EffectiveMcp : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }

  void team_servers(const fs::path& workspace, const std::string& servers) {
    test_files::write_file(workspace / "quorval-team" / ".mcp" / "team.json",
                           R"({"mcpServers":)" + servers + "}");
  }
  std::string effective(const fs::path& workspace) const {
    return test_files::read_file(effective_mcp_path(layout_, workspace));
  }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path workspace_ = temp_.home() / "ws";
};

TEST_F(EffectiveMcp, WritesTheMergedServersReducedAndTheWorkspacePath) {
  team_servers(workspace_, R"({"tool":{"command":"npx","args":["-y","pkg"],"env":{"TOKEN":"t"}}})");
  test_files::write_file(workspace::team_mcp::workspace_mcp_path(layout_, workspace_),
                         R"({"mcp":{"web":{"type":"remote","url":"https://h/mcp","headers":{"H":"v"},)"
                         R"("timeout":3,"enabled":false,"note":1},"bare":{}}})");
  refresh_effective_mcp(layout_, workspace_);
  const fs::path file = effective_mcp_path(layout_, workspace_);
  EXPECT_EQ(file, workspace::team_mcp::workspace_config_dir(layout_, workspace_) / "mcp.effective.json");
  auto document = quorval::records::parse_json(effective(workspace_));
  ASSERT_TRUE(document.has_value()) << effective(workspace_);
  EXPECT_EQ(quorval::records::to_json(*document),
            R"({"mcp":{"bare":{"type":"","command":[],"environment":{}},)"
            R"("tool":{"type":"local","command":["npx","-y","pkg"],"environment":{"TOKEN":"t"}},)"
            R"("web":{"type":"remote","url":"https://h/mcp","headers":{"H":"v"}}},)"
            R"("workspace":")" +
                workspace_.string() + R"("})");
  EXPECT_EQ(test_files::mode_of(file), 0600u);
}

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
  for (const fs::path& each : {workspace_, second, gone})
    refresh_effective_mcp(layout_, each);
  const std::string gone_before = effective(gone);
  const fs::path gone_file = effective_mcp_path(layout_, gone);
  fs::remove(gone);
  for (const fs::path& each : {workspace_, second})
    team_servers(each, R"({"added":{"command":"x"}})");

  // Hostile entries where effective files belong: skipped, never waited on.
  const fs::path folders = workspace::team_mcp::workspace_config_dir(layout_, workspace_).parent_path();
  fs::create_directories(folders / "fifo");
  ASSERT_EQ(::mkfifo((folders / "fifo" / "mcp.effective.json").c_str(), 0600), 0);
  const fs::path planted = temp_.home() / "planted";
  fs::create_directories(planted);
  test_files::write_file(temp_.home() / "planted.json",
                         R"({"mcp":{},"workspace":")" + planted.string() + R"("})");
  fs::create_directories(folders / "link");
  fs::create_symlink(temp_.home() / "planted.json", folders / "link" / "mcp.effective.json");
  team_servers(planted, R"({"added":{"command":"x"}})");

  refresh_effective_mcp(layout_, std::nullopt);
  EXPECT_NE(effective(workspace_).find("added"), std::string::npos);
  EXPECT_NE(effective(second).find("added"), std::string::npos);
  EXPECT_EQ(test_files::read_file(gone_file), gone_before);
  EXPECT_FALSE(fs::exists(effective_mcp_path(layout_, planted)));
}

TEST_F(EffectiveMcp, AnUnreadableWorkspaceLayerStillGivesTheSharedServers) {
  team_servers(workspace_, R"({"team":{"command":"t"}})");
  test_files::write_file(workspace::team_mcp::workspace_mcp_path(layout_, workspace_), "{broken");
  refresh_effective_mcp(layout_, workspace_);
  EXPECT_NE(effective(workspace_).find("\"team\""), std::string::npos);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
