#include "workspace/control/mcp_inventory_item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::workspace::control {
namespace {

TEST(McpInventoryItem, ReducesUrlsToSchemeAndHost) {
  struct Case {
    const char* url;
    const char* reduced;
  };
  const Case cases[] = {
      {"https://user:secret@mcp.example.com:8443/v1/sse?token=abc#frag", "https://mcp.example.com:8443"},
      {"http://h", "http://h"},
      {"wss://a@b@host/x", "wss://host"},
      {"mcp.example.com/path", "<remote>"},
      {"https:///only-a-path", "<remote>"},
      {"://host", "<remote>"},
      {"https://user@/x", "<remote>"},
      {"https?x=://host", "<remote>"},
      {"https#://host", "<remote>"},
      {"", "<remote>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reduce_remote_url(c.url), c.reduced) << c.url;
}

TEST(McpInventoryItem, CarriesNamesOfVariablesAndHeadersButNoValues) {
  McpServerConfig server;
  server.type = "local";
  server.command = {"/usr/bin/tool", "--token", "argument-secret"};
  server.url = "https://u:pw@api.example.com/mcp?key=query-secret";
  server.environment.insert_or_assign("ZED", "env-secret");
  server.environment.insert_or_assign("ALPHA", "env-secret");
  server.headers.insert_or_assign("X-Key", "header-secret");
  server.headers.insert_or_assign("Authorization", "header-secret");
  server.enabled = false;
  server.timeout = 9;

  const quorval::AgentMcpInventoryItem item = to_inventory_item("tools", server);
  EXPECT_EQ(item.id, "tools");
  EXPECT_EQ(item.name, "tools");
  EXPECT_EQ(item.source, "personal");
  // A url decides, whatever the type and command say.
  EXPECT_EQ(item.transport, "http");
  EXPECT_EQ(item.command_or_url, "https://api.example.com");
  EXPECT_EQ(item.config_status, "installed");
  EXPECT_EQ(item.runtime_status, "unknown");
  EXPECT_EQ(item.configured_env_keys, (std::vector<std::string>{"ALPHA", "ZED"}));
  EXPECT_EQ(item.configured_header_keys, (std::vector<std::string>{"Authorization", "X-Key"}));
  EXPECT_TRUE(item.missing_env_keys.empty());
  EXPECT_TRUE(item.missing_header_keys.empty());
  EXPECT_EQ(item.error_code, "");
  EXPECT_EQ(item.sanitized_error, "");
  EXPECT_FALSE(item.read_only);
  const std::string debug = item.debug_text();
  for (const char* secret : {"secret", "pw", "--token"})
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
}

TEST(McpInventoryItem, LabelsTheSourceAndMarksOnlyInherentServersReadOnly) {
  struct Case {
    std::optional<std::string> source;
    const char* listed;
    bool read_only;
  };
  const Case cases[] = {
      {"inherent", "builtin", true},     {"team", "team", false},         {"workspace", "personal", false},
      {std::nullopt, "personal", false}, {"Inherent", "personal", false},
  };
  for (const Case& c : cases) {
    McpServerConfig server;
    server.source = c.source;
    const auto item = to_inventory_item("s", server);
    EXPECT_EQ(item.source, c.listed) << c.source.value_or("(none)");
    EXPECT_EQ(item.read_only, c.read_only) << c.source.value_or("(none)");
  }
}

TEST(McpInventoryItem, AStdioServerShowsItsProgramOrNothing) {
  McpServerConfig server;
  server.command = {"npx", "-y", "pkg"};
  EXPECT_EQ(to_inventory_item("s", server).command_or_url, "npx");
  EXPECT_EQ(to_inventory_item("s", server).transport, "stdio");
  server.command.clear();
  EXPECT_EQ(to_inventory_item("s", server).command_or_url, "");
}

}  // namespace
}  // namespace keshd::workspace::control
