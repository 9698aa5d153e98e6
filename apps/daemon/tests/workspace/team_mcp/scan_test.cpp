/*
 * Checks how a workspace's layer of team servers is built from files on disk. Tests write files
 * into a temporary home and call scan(), which runs scan_team_mcp afresh, so one test can change
 * the files and scan again. join_team writes the daemon.toml that decides whose cache and folders
 * count. A usable cache file replaces the folders; otherwise the team folders are merged in order,
 * later ones winning. The last tests cover files and links that have to be passed over.
 */
#include "workspace/team_mcp/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/team_mcp/onboarded_team.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace fs = std::filesystem;
namespace rec = quorval::records;
using control::McpServerMap;

// Both arguments are pasted in without escaping, so they must not hold quotes or backslashes.
std::string server_file(const std::string& name, const std::string& command) {
  return R"({"mcpServers":{")" + name + R"(":{"command":")" + command + R"("}}})";
}

class TeamMcpScan : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }

  // The name goes into the TOML as given, so blanks around it reach the parser. The actor and mqtt
  // tables are needed: without them the file does not load and the scan would see no team.
  void join_team(const std::string& team) {
    test_files::write_file(
        layout_.daemon_toml(),
        "active_team = \"" + team + "\"\n[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"\"\n");
  }

  // name -> first command element, the whole layer at a glance.
  std::map<std::string, std::string> scan() const {
    std::map<std::string, std::string> out;
    // A server without a command is shown by its url, or as an empty string if it has neither.
    for (const auto& [name, server] : scan_team_mcp(layout_, workspace_))
      out[name] = server.command.empty() ? server.url.value_or("") : server.command.front();
    return out;
  }

  fs::path workspace_team() const { return workspace_ / "quorval-team"; }
  fs::path shared_team() const { return layout_.team_shared_dir("t1") / "quorval-team"; }
  fs::path cloud_dir() const { return layout_.team_cloud_dir("t1"); }

  // Has to stay the first member: the layout and the paths below are initialised from it, and
  // members are built in declaration order.
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path workspace_ = temp_.home() / "projects" / "ws";
  fs::path outside_ = temp_.home() / "elsewhere";
};

using Layer = std::map<std::string, std::string>;

TEST_F(TeamMcpScan, OnboardedTeamIsTheTrimmedActiveTeamOfALoadableDaemonToml) {
  EXPECT_EQ(onboarded_team_id(layout_), std::nullopt);
  join_team("  t1 ");
  EXPECT_EQ(onboarded_team_id(layout_), "t1");
  join_team("   ");
  // A name made of blanks trims to nothing and counts as no team, not as a team with an empty
  // name.
  EXPECT_EQ(onboarded_team_id(layout_), std::nullopt);
  test_files::write_file(layout_.daemon_toml(),
                         "team_id = \"legacy\"\n[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"\"\n");
  // With no active_team in the file, team_id is used instead.
  EXPECT_EQ(onboarded_team_id(layout_), "legacy");
  // Without the required tables the file does not load: no team.
  test_files::write_file(layout_.daemon_toml(), "active_team = \"t1\"\n");
  EXPECT_EQ(onboarded_team_id(layout_), std::nullopt);
}

TEST_F(TeamMcpScan, WithoutATeamOnlyTheWorkspacesTeamFolderCounts) {
  EXPECT_EQ(scan(), Layer{});
  test_files::write_file(workspace_team() / ".mcp" / "a.json", server_file("a", "from-workspace"));
  // Files under "_unclaimed" are in the right places for a team of that name, but with no team
  // joined neither the cloud folder nor the cache is consulted.
  test_files::write_file(layout_.team_cloud_dir("_unclaimed") / ".mcp" / "b.json", server_file("b", "cloud"));
  test_files::write_file(layout_.team_cloud_mcp_file("_unclaimed"), server_file("c", "cache"));
  EXPECT_EQ(scan(), (Layer{{"a", "from-workspace"}}));
}

TEST_F(TeamMcpScan, AServerCacheOfTheTeamCloudIsTheWholeLayer) {
  join_team("t1");
  test_files::write_file(workspace_team() / ".mcp" / "a.json", server_file("folder", "x"));
  // The four entries show the conversion. The "entry" server is written as disabled yet comes out
  // enabled; "native", with its command as a list, keeps enabled false and its timeout; "neither"
  // has a number as command and no url, so it is dropped; "plain" has its command and args joined
  // into one list.
  test_files::write_file(layout_.team_cloud_mcp_file("t1"), R"({"mcpServers":{
      "entry":{"type":"remote","url":"https://h/mcp","enabled":false},
      "native":{"type":"local","command":["node","srv.js"],"enabled":false,"timeout":7},
      "neither":{"command":5},
      "plain":{"command":"npx","args":["-y","pkg"]}}})");
  const McpServerMap layer = scan_team_mcp(layout_, workspace_);
  std::string written;
  for (const auto& [name, server] : layer)
    written += name + "=" + rec::to_json(server) + "\n";
  EXPECT_EQ(written,
            "entry={\"type\":\"remote\",\"enabled\":true,\"url\":\"https://h/mcp\"}\n"
            "native={\"type\":\"local\",\"enabled\":false,\"command\":[\"node\",\"srv.js\"],\"timeout\":7}\n"
            "plain={\"type\":\"local\",\"enabled\":true,\"command\":[\"npx\",\"-y\",\"pkg\"]}\n");
}

TEST_F(TeamMcpScan, TheCacheMayHoldItsServersUnderMcp) {
  join_team("t1");
  // An array under mcpServers is not a servers object, so the lookup goes on to mcp.
  test_files::write_file(layout_.team_cloud_mcp_file("t1"),
                         R"({"mcpServers":[1],"mcp":{"m":{"command":"c"}}})");
  EXPECT_EQ(scan(), (Layer{{"m", "c"}}));
}

TEST_F(TeamMcpScan, ACacheWithoutServersFallsBackToTheFolders) {
  join_team("t1");
  test_files::write_file(workspace_team() / ".mcp" / "a.json", server_file("folder", "x"));
  // In turn: no JSON at all, not an object, neither known key, both keys with values of the wrong
  // type, and a valid object followed by stray text. Each must leave the folder's server visible.
  const char* caches[] = {
      "not json",
      "[]",
      R"({"other":{}})",
      R"({"mcpServers":null,"mcp":"text"})",
      R"({"mcpServers":{}} trailing)",
  };
  for (const char* cache : caches) {
    test_files::write_file(layout_.team_cloud_mcp_file("t1"), cache);
    EXPECT_EQ(scan(), (Layer{{"folder", "x"}})) << cache;
  }
  // An empty servers object is a cache: the team has no servers.
  test_files::write_file(layout_.team_cloud_mcp_file("t1"), R"({"mcpServers":{}})");
  EXPECT_EQ(scan(), Layer{});
}

TEST_F(TeamMcpScan, TeamFoldersAreReadInOrderAndLaterServersWin) {
  join_team("t1");
  // Without a team folder in the workspace, the team's shared one is used.
  test_files::write_file(shared_team() / ".mcp" / "a.json", server_file("s", "shared"));
  test_files::write_file(cloud_dir() / ".mcp" / "z.json", server_file("only-cloud", "cloud"));
  // "s" comes from the shared folder, which stands in for the missing workspace one.
  EXPECT_EQ(scan(), (Layer{{"only-cloud", "cloud"}, {"s", "shared"}}));

  test_files::write_file(workspace_team() / ".mcp" / "b.json", server_file("dup", "workspace-b"));
  test_files::write_file(workspace_team() / ".mcp" / "a.json", server_file("dup", "workspace-a"));
  // Once the workspace has a team folder the shared one is no longer read, so "s" disappears
  // instead of being merged. Inside a folder the file name sets the order: b.json beats a.json
  // although it was written first.
  EXPECT_EQ(scan(), (Layer{{"dup", "workspace-b"}, {"only-cloud", "cloud"}}));

  test_files::write_file(cloud_dir() / ".mcp" / "dup.json", server_file("dup", "cloud-folder"));
  // The cloud folder is read after the workspace's, so its "dup" wins.
  EXPECT_EQ(scan(), (Layer{{"dup", "cloud-folder"}, {"only-cloud", "cloud"}}));
}

// One bad server costs the whole file: "valid" in broken.json is lost because "invalid" has a
// number as an env value. The name must end in lower-case .json with something before it, and the
// lone byte in latin1.json is not valid UTF-8.
TEST_F(TeamMcpScan, OnlyWellFormedJsonFilesAreTaken) {
  const fs::path folder = workspace_team() / ".mcp";
  test_files::write_file(folder / "good.json", server_file("good", "g"));
  test_files::write_file(folder / "upper.JSON", server_file("upper", "u"));
  test_files::write_file(folder / "backup.json.bak", server_file("bak", "b"));
  test_files::write_file(folder / ".json", server_file("dot", "d"));
  test_files::write_file(folder / "broken.json", R"({"mcpServers":{"valid":{},"invalid":{"env":{"A":1}}}})");
  test_files::write_file(folder / "latin1.json", "{\"mcpServers\":{\"l\":{\"command\":\"\xe9\"}}}");
  fs::create_directories(folder / "dir.json");
  EXPECT_EQ(scan(), (Layer{{"good", "g"}}));
}

TEST_F(TeamMcpScan, AFolderOrFileLinkLeadingOutsideIsSkipped) {
  test_files::write_file(outside_ / "defs" / "x.json", server_file("outside-folder", "o"));
  test_files::write_file(outside_ / "one.json", server_file("outside-file", "o"));
  fs::create_directories(workspace_team());
  fs::create_directory_symlink(outside_ / "defs", workspace_team() / ".mcp");
  EXPECT_EQ(scan(), Layer{});

  // Removes the link itself, not the folder it points to, so a real .mcp folder can take its
  // place.
  fs::remove(workspace_team() / ".mcp");
  const fs::path folder = workspace_team() / ".mcp";
  test_files::write_file(folder / "inside.json", server_file("inside", "i"));
  fs::create_symlink(outside_ / "one.json", folder / "link.json");
  // Four steps up from .mcp pass quorval-team, ws and projects and end in the home folder, so this
  // relative link reaches the same outside file as the absolute one.
  fs::create_symlink("../../../../elsewhere/one.json", folder / "relative.json");
  EXPECT_EQ(scan(), (Layer{{"inside", "i"}}));
}

// Inside is measured from where the team folder really lies, not from the workspace path. Both
// .mcp and b.json are links that stay under outside_/team. b.json repeats server "a", hence a
// single entry.
TEST_F(TeamMcpScan, LinksThatStayInsideAreFollowed) {
  // The workspace's team folder may itself be a link to the team's folder.
  test_files::write_file(outside_ / "team" / "defs" / "a.json", server_file("a", "linked"));
  fs::create_directory_symlink("defs", outside_ / "team" / ".mcp");
  fs::create_symlink("a.json", outside_ / "team" / "defs" / "b.json");
  fs::create_directory_symlink(outside_ / "team", workspace_team());
  EXPECT_EQ(scan(), (Layer{{"a", "linked"}}));
}

TEST_F(TeamMcpScan, AFifoOrAHugeFileIsSkippedWithoutWaiting) {
  const fs::path folder = workspace_team() / ".mcp";
  test_files::write_file(folder / "good.json", server_file("good", "g"));
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  // Well-formed, but far larger than any team definition.
  test_files::write_file(folder / "huge.json", server_file("huge", "h") + std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(scan(), (Layer{{"good", "g"}}));
}

TEST_F(TeamMcpScan, ACacheThatIsALinkIsNotFollowed) {
  join_team("t1");
  test_files::write_file(outside_ / "cache.json", server_file("planted", "p"));
  fs::create_directories(cloud_dir());
  fs::create_symlink(outside_ / "cache.json", layout_.team_cloud_mcp_file("t1"));
  test_files::write_file(shared_team() / ".mcp" / "a.json", server_file("folder", "f"));
  // Getting the shared folder's server, not an empty layer, shows that a linked cache is treated
  // like a missing one.
  EXPECT_EQ(scan(), (Layer{{"folder", "f"}}));
}

}  // namespace
}  // namespace keshd::workspace::team_mcp
