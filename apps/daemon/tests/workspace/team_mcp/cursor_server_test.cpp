/*
 * Tests the way from JSON text to server records. read_team_mcp_file reads a whole file into a map
 * of entries, read_cursor_server reads one already parsed entry, and convert_cursor_server turns
 * an entry into an McpServerConfig. The reading tests settle which shapes are taken and which are
 * refused; the conversion test compares the record's JSON as text, so member order counts too.
 */
#include "workspace/team_mcp/cursor_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace rec = quorval::records;
using control::McpServerConfig;

// A file without mcpServers has no servers and is not an error, and unknown members are skipped.
// The array form gives members by position, so [{"a":{}}] is a file whose mcpServers is {"a":{}}.
TEST(TeamMcpFile, ReadsFilesWithAndWithoutServers) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"( {"other":[1,{"x":2}],"version":3} )", {}},
      {"\n\t{\"mcpServers\":{}}\n", {}},
      {R"({"mcpServers":{"a":{},"b":{"url":"https://h"}}})", {"a", "b"}},
      {R"({"mcpServers":{"a":{"command":"x","type":"stdio","disabled":true,"timeout":5}}})", {"a"}},
      {R"([])", {}},
      {R"([{"a":{}}])", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = read_team_mcp_file(c.text);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    std::vector<std::string> names;
    for (const auto& [name, server] : file->mcp_servers)
      names.push_back(name);
    EXPECT_EQ(names, c.names);
  }
}

// There is no partial result: one bad entry also loses the good one beside it. null is refused
// although a missing mcpServers is fine, and so is anything but blanks after the closing brace.
TEST(TeamMcpFile, RejectsTheWholeFileOnAnyError) {
  const char* cases[] = {
      R"({"mcpServers":null})",
      R"({"mcpServers":[]})",
      R"({"mcpServers":{},"mcpServers":{}})",
      R"({"mcpServers":{"good":{},"bad":{"env":{"A":1}}}})",
      R"({"mcpServers":{"good":{},"bad":{"args":["a",2]}}})",
      R"({"mcpServers":{"bad":{"command":["npx"]}}})",
      R"({"mcpServers":{"bad":{"url":"a","url":"b"}}})",
      R"({"mcpServers":{}} {})",
      R"({"mcpServers":{}} x)",
      R"("text")",
      R"(7)",
      R"([{}, {}])",
      "",
  };
  for (const char* text : cases) {
    auto file = read_team_mcp_file(text);
    EXPECT_FALSE(file.has_value()) << text;
  }
  EXPECT_EQ(read_team_mcp_file("7").error().message,
            "invalid type: integer `7`, expected struct TeamMcpFile");
}

// Server names are map keys, so a repeat replaces the earlier entry; a repeated mcpServers or url,
// being a member, is refused.
TEST(TeamMcpFile, ALaterServerOfTheSameNameWins) {
  auto file = read_team_mcp_file(R"({"mcpServers":{"a":{"command":"first"},"a":{"command":"second"}}})");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->mcp_servers.size(), 1u);
  EXPECT_EQ(file->mcp_servers.find("a")->command, "second");
}

// By position, command comes first and args second, and null leaves a member unset. Five elements
// are read, while one is too few and six are too many; the file's own array, by contrast, may be
// empty.
TEST(CursorMcpServer, ReadsAParsedEntryAndItsPositionalForm) {
  auto entry = read_cursor_server(rec::parse_json(R"(["npx",["-y","pkg"],{"K":"v"},null,null])").value());
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(entry->command, "npx");
  EXPECT_EQ(entry->args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_FALSE(entry->url.has_value());

  EXPECT_FALSE(read_cursor_server(rec::parse_json(R"(["npx"])").value()).has_value());
  EXPECT_FALSE(read_cursor_server(rec::parse_json(R"([null,null,null,null,null,null])").value()).has_value());
  auto refused = read_cursor_server(rec::JsonValue(true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid type: boolean `true`, expected struct CursorMcpServer");
}

// A function that returns a value cannot use ASSERT_TRUE, so a failed read is recorded and an
// empty entry converted instead.
McpServerConfig convert_text(const std::string& entry) {
  auto read = read_cursor_server(rec::parse_json(entry).value());
  EXPECT_TRUE(read.has_value()) << entry;
  return convert_cursor_server(read.value_or(CursorMcpServer{}));
}

// url decides the kind. With it the record is remote, and command, args and env are dropped;
// without it the record is local and headers are dropped. A local command is command followed by
// args, so args alone become the command, and unset members are left out.
TEST(CursorMcpServer, ConvertsToALocalOrARemoteServer) {
  struct Case {
    const char* entry;
    const char* record;
  };
  const Case cases[] = {
      {R"({"command":"npx","args":["-y","pkg"],"env":{"K":"v"},"headers":{"H":"x"}})",
       R"({"type":"local","enabled":true,"command":["npx","-y","pkg"],"environment":{"K":"v"}})"},
      {R"({"url":"https://h/mcp","headers":{"H":"x"},"command":"npx","args":["a"],"env":{"K":"v"}})",
       R"({"type":"remote","enabled":true,"url":"https://h/mcp","headers":{"H":"x"}})"},
      {R"({})", R"({"type":"local","enabled":true})"},
      {R"({"args":["only","args"]})", R"({"type":"local","enabled":true,"command":["only","args"]})"},
      {R"({"command":null,"args":null,"env":null,"url":null,"headers":null})",
       R"({"type":"local","enabled":true})"},
      {R"({"url":"https://h"})", R"({"type":"remote","enabled":true,"url":"https://h"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rec::to_json(convert_text(c.entry)), c.record) << c.entry;
}

}  // namespace
}  // namespace keshd::workspace::team_mcp
