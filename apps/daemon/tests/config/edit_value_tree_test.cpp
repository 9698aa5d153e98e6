// Finding, setting, removing and listing values of a TOML tree by dotted key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/edit/value_tree.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::config::edit {
namespace {

using quorval::records::TomlArray;

// EXPECT is used because an ASSERT macro needs a function returning void. On bad TOML the test is
// marked failed with the text shown, and an empty table goes back to the caller.
TomlValue parse(const std::string& text) {
  auto table = quorval::records::parse_toml(text);
  EXPECT_TRUE(table.has_value()) << text;
  return TomlValue(table.value_or(TomlTable{}));
}

// The result of as_table() is dereferenced unchecked, so pass only a value that is a table.
std::string render(const TomlValue& tree) {
  return quorval::records::write_toml(*tree.as_table());
}

const std::string kTree = "[http]\nbind = \"0.0.0.0:0\"\n[mqtt]\nbroker_url = \"b\"\n";

TEST(EditValueTree, GetFindsValuesAndTables) {
  const TomlValue tree = parse(kTree);
  EXPECT_EQ(get_value_at_key(tree, "http.bind"), TomlValue("0.0.0.0:0"));
  // Empty segments are skipped: this key splits into just "http" and "bind".
  EXPECT_EQ(get_value_at_key(tree, "..http..bind."), TomlValue("0.0.0.0:0"));
  auto table = get_value_at_key(tree, "http");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(render(*table), "bind = \"0.0.0.0:0\"\n");

  // Walking on through a string ("http.bind.x") counts as missing, not as a type error. The
  // message repeats the key as it was given, so "..." yields "missing key: ...".
  for (const char* key : {"http.port", "nothing", "http.bind.x", "", "..."}) {
    auto missing = get_value_at_key(tree, key);
    ASSERT_FALSE(missing.has_value()) << key;
    EXPECT_EQ(missing.error().message, std::string("missing key: ") + key);
  }
}

TEST(EditValueTree, SetCreatesTablesReplacesValuesAndKeepsKeysSorted) {
  TomlValue tree = parse(kTree);
  ASSERT_TRUE(set_value_at_key(tree, "a.b.c", TomlValue(std::int64_t{1})).has_value());
  ASSERT_TRUE(set_value_at_key(tree, "mqtt.username", TomlValue("u")).has_value());
  ASSERT_TRUE(set_value_at_key(tree, "foo", TomlValue(true)).has_value());
  // Plain values of the root must come before the first table head, or TOML would read them as
  // part of that table. Table "a" holds nothing but "b", so only [a.b] gets a head.
  EXPECT_EQ(render(tree),
            "foo = true\n"
            "\n"
            "[a.b]\n"
            "c = 1\n"
            "\n"
            "[http]\n"
            "bind = \"0.0.0.0:0\"\n"
            "\n"
            "[mqtt]\n"
            "broker_url = \"b\"\n"
            "username = \"u\"\n");

  // A table is replaced whole, not merged.
  ASSERT_TRUE(set_value_at_key(tree, "mqtt", parse("z = 1\n")).has_value());
  // broker_url came from the old table and has to be gone, while z from the new one is found.
  EXPECT_EQ(get_value_at_key(tree, "mqtt.broker_url").error().message, "missing key: mqtt.broker_url");
  EXPECT_EQ(get_value_at_key(tree, "mqtt.z"), TomlValue(std::int64_t{1}));
}

TEST(EditValueTree, SetAndRemoveRefusals) {
  struct Case {
    std::string key;
    std::string set_message;
    std::string remove_message;
  };
  // Depth decides the message of a set. For "http.bind.x" the direct parent is the string at
  // http.bind; one level deeper the walk itself fails at "x". Remove reports that deeper key as
  // missing.
  const std::vector<Case> cases = {
      {"http.bind.x", "parent for http.bind.x is not a table", "parent for http.bind.x is not a table"},
      {"http.bind.x.y", "x is not a table", "missing key: http.bind.x.y"},
      {"", "config key cannot be empty", "config key cannot be empty"},
      {"..", "config key cannot be empty", "config key cannot be empty"},
  };
  for (const Case& c : cases) {
    TomlValue tree = parse(kTree);
    auto set = set_value_at_key(tree, c.key, TomlValue("v"));
    ASSERT_FALSE(set.has_value()) << c.key;
    EXPECT_EQ(set.error().message, c.set_message);
    auto removed = remove_value_at_key(tree, c.key);
    ASSERT_FALSE(removed.has_value()) << c.key;
    EXPECT_EQ(removed.error().message, c.remove_message);
    // Neither refused call may leave a half-made change, such as a table created on the way.
    EXPECT_EQ(tree, parse(kTree)) << c.key;
  }

  // Array elements cannot be addressed.
  TomlValue bots = parse("[[channels.wecom.bots]]\nbot_id = \"b\"\n");
  // "0" is taken as a key name, not as an index, and the error names that segment.
  auto indexed = set_value_at_key(bots, "channels.wecom.bots.0.secret", TomlValue("s"));
  ASSERT_FALSE(indexed.has_value());
  EXPECT_EQ(indexed.error().message, "0 is not a table");
}

TEST(EditValueTree, RemoveLeavesEmptyTablesInPlace) {
  TomlValue tree = parse(kTree);
  ASSERT_TRUE(remove_value_at_key(tree, "http.bind").has_value());
  EXPECT_EQ(get_value_at_key(tree, "http"), TomlValue(TomlTable{}));
  // Three ways to miss: a key already removed, a path whose first table is absent, and an absent
  // key in a table that exists.
  for (const char* key : {"http.bind", "nothing.here", "mqtt.password"}) {
    auto removed = remove_value_at_key(tree, key);
    ASSERT_FALSE(removed.has_value()) << key;
    EXPECT_EQ(removed.error().message, std::string("missing key: ") + key);
  }
  ASSERT_TRUE(remove_value_at_key(tree, "mqtt").has_value());
  EXPECT_FALSE(get_value_at_key(tree, "mqtt").has_value());
}

TEST(EditValueTree, FlattenListsEveryNonTableValue) {
  const TomlValue tree = parse(
      "top = 1\n"
      "[empty]\n"
      "[a]\nlist = [1, 2]\n[a.b]\nc = \"x\"\n"
      "[[a.bots]]\nid = \"1\"\n[[a.bots]]\nid = \"2\"\n");
  std::vector<ConfigPair> pairs;
  flatten_pairs(std::nullopt, tree, pairs);
  std::vector<std::string> keys;
  for (const auto& pair : pairs)
    keys.push_back(pair.key);
  // Keys come out in sorted order at each level: under "a", "b" precedes "bots" and "list". The
  // empty table adds no pair, and the array of tables is one pair holding both entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b.c", "a.bots", "a.list", "top"}));
  EXPECT_EQ(pairs[1].value.as_array()->size(), 2u);

  std::vector<ConfigPair> prefixed;
  // A prefix is joined to each key with a dot; std::nullopt above leaves the keys bare.
  flatten_pairs("root", parse("x = 1\n"), prefixed);
  ASSERT_EQ(prefixed.size(), 1u);
  EXPECT_EQ(prefixed[0].key, "root.x");
}

}  // namespace
}  // namespace keshd::config::edit
