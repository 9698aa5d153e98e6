/*
 * Covers which servers of a put body are kept and where they are stored. The first test hands
 * filter_put_body a one-entry map and a set of team names, so the rule is checked without touching
 * the disk. The second goes through split_put_body, which gets its team names from a file written
 * under the workspace's team folder, and compares both halves of the split as serialized text.
 */
#include "workspace/team_mcp/put_body.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace fs = std::filesystem;
using control::McpServerConfig;
using control::McpServerMap;

McpServerConfig with_source(std::optional<std::string> source) {
  McpServerConfig server;
  server.source = std::move(source);
  return server;
}

TEST(FilterPutBody, KeepsWhatTheSourceOrTheNameAllows) {
  struct Case {
    const char* name;
    std::optional<std::string> source;
    bool team_name;
    bool kept;
  };
  // An explicit "team" is dropped and an explicit "workspace" kept, whatever the name. With no
  // source or an unknown one the name decides: "shared" from "other" is dropped while the team has
  // that name and kept once it does not. "playwright" without a source stays even when the team
  // uses the name.
  const Case cases[] = {
      {"mine", std::nullopt, false, true},   {"mine", "workspace", false, true},
      {"mine", "team", false, false},        {"mine", "inherent", false, true},
      {"shared", std::nullopt, true, false}, {"shared", "workspace", true, true},
      {"shared", "team", true, false},       {"shared", "other", true, false},
      {"shared", "other", false, true},      {"playwright", std::nullopt, true, true},
      {"playwright", "team", true, false},   {"playwright", "inherent", false, true},
  };
  for (const Case& c : cases) {
    const std::set<std::string> team = c.team_name ? std::set<std::string>{c.name} : std::set<std::string>{};
    const McpServerMap kept = filter_put_body({{c.name, with_source(c.source)}}, team);
    EXPECT_EQ(kept.contains(c.name), c.kept)
        << c.name << " source=" << c.source.value_or("(none)") << " team=" << c.team_name;
    if (c.kept) {
      EXPECT_EQ(kept.at(c.name).source, c.source) << "the filter keeps sources";
    }
  }
}

TEST(SplitPutBody, EchoingTheMergedMapBackStoresOnlyWhatTheWorkspaceOwns) {
  quorval::testing::TempHome temp;
  const Layout layout(temp.keshd_home());
  const fs::path workspace = temp.home() / "ws";
  test_files::write_file(workspace / "quorval-team" / ".mcp" / "t.json",
                         R"({"mcpServers":{"team-server":{"command":"t"}}})");
  // Each entry takes its own route. "team-server-unlabelled" is not in t.json, so it counts as the
  // workspace's; "chrome-control" has no source and reaches the device half by its name alone.
  auto body = control::read_mcp_server_map_text(R"({
      "team-server":{"type":"local","enabled":true,"command":["t"],"source":"team"},
      "team-server-unlabelled":{"command":["u"]},
      "mine":{"command":["m"],"source":"workspace","note":"kept"},
      "new":{"command":["n"]},
      "playwright":{"command":["p"],"source":"inherent"},
      "chrome-control":{"command":["c"]}})");
  ASSERT_TRUE(body.has_value());
  const PutBodySplit split = split_put_body(layout, workspace, *body);

  std::string workspace_part, device_part;
  for (const auto& [name, server] : split.workspace)
    workspace_part += name + "=" + quorval::records::to_json(server) + " ";
  for (const auto& [name, server] : split.device)
    device_part += name + "=" + quorval::records::to_json(server) + " ";
  // The source label is gone from the stored form, while the unknown field "note" survives. Names
  // come out sorted, not in body order.
  EXPECT_EQ(workspace_part,
            "mine={\"command\":[\"m\"],\"note\":\"kept\"} new={\"command\":[\"n\"]} "
            "team-server-unlabelled={\"command\":[\"u\"]} ");
  EXPECT_EQ(device_part, "chrome-control={\"command\":[\"c\"]} playwright={\"command\":[\"p\"]} ");

  // Named like a team server, without a source: a stale echo, dropped.
  auto stale = control::read_mcp_server_map_text(R"({"team-server":{"command":["edited"]}})");
  EXPECT_TRUE(split_put_body(layout, workspace, *stale).workspace.empty());
}

}  // namespace
}  // namespace keshd::workspace::team_mcp
