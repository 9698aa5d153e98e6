#include "workspace/control/mcp_server_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::workspace::control {
namespace {

namespace rec = quorval::records;

McpServerMap read_text_ok(const std::string& text) {
  auto servers = read_mcp_server_map_text(text);
  EXPECT_TRUE(servers.has_value()) << text << " -> " << (servers ? "" : servers.error().to_string());
  return servers.value_or(McpServerMap{});
}

TEST(McpServerConfig, AnEmptyObjectReadsAsDefaultsAndWritesBackEmpty) {
  auto servers = read_text_ok(R"({"a":{}})");
  const McpServerConfig& a = servers.at("a");
  EXPECT_EQ(a.type, "");
  EXPECT_TRUE(a.command.empty());
  EXPECT_TRUE(a.environment.empty());
  EXPECT_TRUE(a.headers.empty());
  EXPECT_FALSE(a.enabled || a.url || a.timeout || a.source);
  EXPECT_TRUE(a.extra.empty());
  EXPECT_EQ(mcp_server_map_text(servers), R"({"a":{}})");
}

TEST(McpServerConfig, WritesKnownMembersInOrderThenUnknownOnesAsReceived) {
  const std::string text =
      R"({"s":{"zeta":{"deep":[1,{"x":null}]},"source":"team","timeout":5,"headers":{"H":"v"},)"
      R"("url":"https://h/mcp","environment":{"E":"1"},"command":["run"],"enabled":false,"type":"remote",)"
      R"("alpha":true}})";
  auto servers = read_text_ok(text);
  EXPECT_EQ(mcp_server_map_text(servers),
            R"({"s":{"type":"remote","enabled":false,"command":["run"],"environment":{"E":"1"},)"
            R"("url":"https://h/mcp","headers":{"H":"v"},"timeout":5,"source":"team",)"
            R"("zeta":{"deep":[1,{"x":null}]},"alpha":true}})");
}

TEST(McpServerConfig, NullIsAbsentOnlyForTheOptionalMembers) {
  auto servers = read_text_ok(R"({"s":{"enabled":null,"url":null,"timeout":null,"source":null}})");
  EXPECT_EQ(servers.at("s"), McpServerConfig{});
  for (const char* member : {"type", "command", "environment", "headers"}) {
    SCOPED_TRACE(member);
    auto refused = read_mcp_server_map_text(std::string(R"({"s":{")") + member + R"(":null}})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("invalid type: null"), std::string::npos)
        << refused.error().message;
  }
}

TEST(McpServerConfig, RefusesValuesOfTheWrongShapeNamingServerAndMember) {
  struct Case {
    const char* body;
    const char* path_and_message;
  };
  const Case cases[] = {
      {R"({"fs":{"command":"npx"}})", "fs.command: invalid type: string \"npx\", expected a sequence"},
      {R"({"fs":{"timeout":-1}})", "fs.timeout: invalid value: integer `-1`, expected u64"},
      {R"({"fs":{"timeout":1.5}})", "fs.timeout: invalid type: floating point `1.5`, expected u64"},
      {R"({"fs":{"environment":{"A":1}}})", "fs.environment.A: invalid type: integer `1`, expected a string"},
      {R"({"fs":{"enabled":"yes"}})", "fs.enabled: invalid type: string \"yes\", expected a boolean"},
      {R"({"fs":[]})", "fs: invalid type: sequence, expected struct McpServerConfig"},
      {R"([])", "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto refused = read_mcp_server_map_text(c.body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string_with_path().rfind(c.path_and_message, 0), 0u)
        << refused.error().to_string_with_path();
  }
}

TEST(McpServerConfig, ARepeatedMemberFailsInRequestTextButNotInAParsedFile) {
  const std::string text = R"({"s":{"type":"local","type":"remote"}})";
  auto refused = read_mcp_server_map_text(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "duplicate field `type`");

  auto parsed = rec::parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  auto servers = read_mcp_server_map(*parsed);
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->at("s").type, "remote");
}

TEST(McpServerConfig, ARepeatedServerNameKeepsTheLaterRecord) {
  auto servers = read_text_ok(R"({"s":{"type":"local"},"s":{"type":"remote"}})");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.at("s").type, "remote");
}

TEST(McpServerConfig, ARecordReadFromAValueMustBeAnObject) {
  auto refused = read_mcp_server(rec::JsonValue("text"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid type: string \"text\", expected struct McpServerConfig");
}

TEST(McpServerConfig, SameSettingsIgnoresSourceUnknownMembersAndMapOrder) {
  auto servers = read_text_ok(
      R"({"a":{"type":"local","command":["x"],"environment":{"A":"1","B":"2"},"source":"team"},)"
      R"("b":{"type":"local","command":["x"],"environment":{"B":"2","A":"1"},"source":"workspace","note":1}})");
  EXPECT_TRUE(same_server_settings(servers.at("a"), servers.at("b")));

  const McpServerConfig base = servers.at("a");
  auto differs = [&](auto change) {
    McpServerConfig other = base;
    change(other);
    return !same_server_settings(base, other);
  };
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.type = "remote"; }));
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.enabled = true; }));
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.command.push_back("-y"); }));
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.environment.insert_or_assign("A", "9"); }));
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.url = "https://h"; }));
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.headers.insert_or_assign("H", "v"); }));
  EXPECT_TRUE(differs([](McpServerConfig& s) { s.timeout = 0; }));
}

TEST(McpServerConfig, FingerprintFormListsPairsByNameWithoutWhiteSpace) {
  auto servers = read_text_ok(R"({"b":{"type":"remote","url":"u"},"a\"q":{},"A":{"timeout":3}})");
  EXPECT_EQ(fingerprint_form(servers),
            R"([["A",{"timeout":3}],["a\"q",{}],["b",{"type":"remote","url":"u"}]])");
  EXPECT_EQ(fingerprint_form({}), "[]");
}

TEST(McpServerConfig, GetOrCreateSectionAppendsAnEmptyObjectOnlyWhenMissing) {
  auto document = rec::parse_json(R"({"first":1,"mcp":{"kept":{}}})").value();
  rec::JsonValue* existing = get_or_create_section(document, "mcp");
  ASSERT_NE(existing, nullptr);
  EXPECT_TRUE(existing->contains("kept"));

  rec::JsonValue* created = get_or_create_section(document, "other");
  ASSERT_NE(created, nullptr);
  (*created)["x"] = 1;
  EXPECT_EQ(rec::to_json(document), R"({"first":1,"mcp":{"kept":{}},"other":{"x":1}})");

  rec::JsonValue not_object = rec::JsonValue::array();
  EXPECT_EQ(get_or_create_section(not_object, "mcp"), nullptr);
}

}  // namespace
}  // namespace keshd::workspace::control
