// daemon.toml read as a value tree and written back after validation, and
// the values that `config set` texts stand for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/edit/config_file.hpp"
#include "config/edit/inline_value.hpp"
#include "config/edit/value_tree.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config::edit {
namespace {

using quorval::records::TomlDateTime;
using quorval::records::TomlTable;
using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Both failures must be told apart by their prefix, "read" for a file that can't be opened and
// "parse" for one that opens but is not TOML, and each must carry the full path.
TEST(EditConfigFile, ReadFailuresNameThePath) {
  quorval::testing::TempHome home;
  const fs::path missing = home.home() / "daemon.toml";
  auto not_there = read_config(missing);
  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().message,
            "read " + missing.string() + ": No such file or directory (os error 2)");
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(missing));

  // The table header is never closed, so the parser stops on the first line and its message is
  // expected to say so.
  write_file(missing, "[actor\n");
  auto broken = read_config(missing);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message, StartsWith("parse " + missing.string() + ": "));
  EXPECT_THAT(broken.error().message, HasSubstr("line 1"));
}

TEST(EditConfigFile, WriteValidatesBeforeReplacing) {
  quorval::testing::TempHome home;
  const fs::path path = home.home() / "daemon.toml";
  const std::string original = "# comment\n[mqtt]\nbroker_url = \"b\"\n[actor]\nname = \"n\"\n";
  write_file(path, original);
  ::chmod(path.c_str(), 0600);

  auto tree = read_config(path);
  ASSERT_TRUE(tree.has_value());
  // The removal only touches the tree in memory and succeeds there. The missing field is noticed
  // later, when write_config validates the tree.
  ASSERT_TRUE(remove_value_at_key(*tree, "mqtt.broker_url").has_value());
  auto refused = write_config(path, *tree);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message,
              StartsWith("validate " + path.string() + ": missing field `broker_url` for key `mqtt`"));
  // The original comment and table order are still there, which shows that nothing was written
  // before validation failed.
  EXPECT_EQ(read_file(path), original);
  // The directory holds nothing but daemon.toml, so a refused write leaves no temporary file
  // beside it.
  EXPECT_EQ(test_files::listing(home.home()), "daemon.toml");

  // The refused write did not use up the tree, so the same tree is repaired here and written
  // again.
  ASSERT_TRUE(set_value_at_key(*tree, "mqtt.broker_url", TomlValue("c")).has_value());
  ASSERT_TRUE(set_value_at_key(*tree, "foo", TomlValue("unknown to the record")).has_value());
  ASSERT_TRUE(write_config(path, *tree).has_value());
  // The text is produced from the tree alone: the leading comment is gone, and actor now comes
  // before mqtt because tables are sorted. The plain key foo stands above the first header, since
  // below one it would belong to that table. It is kept although the record has no such field.
  EXPECT_EQ(read_file(path),
            "foo = \"unknown to the record\"\n"
            "\n"
            "[actor]\n"
            "name = \"n\"\n"
            "\n"
            "[mqtt]\n"
            "broker_url = \"c\"\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(EditConfigFile, PrettyLayoutOfAValueTree) {
  quorval::testing::TempHome home;
  const fs::path path = home.home() / "daemon.toml";
  write_file(path,
             "[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"b\"\n"
             "[http]\nallowed_origins = [\"a\", \"b\"]\ndefault_scopes = [\"x\"]\n"
             "[x.y]\nz = 1\n[[x.list]]\nk = 1\n[[x.list]]\nk = 2\n");
  auto tree = read_config(path);
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE(write_config(path, *tree).has_value());
  // An array of two strings is spread over lines with a trailing comma, while the array of one
  // stays on its line. Table x holds nothing but other tables, so it gets no [x] header of its
  // own, and x.list sorts before x.y.
  EXPECT_EQ(read_file(path),
            "[actor]\n"
            "name = \"n\"\n"
            "\n"
            "[http]\n"
            "allowed_origins = [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "]\n"
            "default_scopes = [\"x\"]\n"
            "\n"
            "[mqtt]\n"
            "broker_url = \"b\"\n"
            "\n"
            "[[x.list]]\n"
            "k = 1\n"
            "\n"
            "[[x.list]]\n"
            "k = 2\n"
            "\n"
            "[x.y]\n"
            "z = 1\n");
}

TEST(EditConfigFile, SetTextsBecomeTomlValues) {
  struct Case {
    std::string text;
    TomlValue value;
  };
  TomlTable table;
  table.insert_or_assign("a", TomlValue(std::int64_t{1}));
  // A text that reads as a TOML value becomes that value; the others, such as localhost, the empty
  // text or the unclosed "[1, 2", become strings holding the text itself. In "1\nx = 2" the second
  // line is dropped and the integer 1 remains.
  const std::vector<Case> cases = {
      {"8080", TomlValue(std::int64_t{8080})},
      {"\"8080\"", TomlValue("8080")},
      {"localhost", TomlValue("localhost")},
      {"", TomlValue("")},
      {"1.0", TomlValue(1.0)},
      {"false", TomlValue(false)},
      {"debug", TomlValue("debug")},
      {"1\nx = 2", TomlValue(std::int64_t{1})},
      {"[1, 2]",
       TomlValue(quorval::records::TomlArray{TomlValue(std::int64_t{1}), TomlValue(std::int64_t{2})})},
      {"{ a = 1 }", TomlValue(table)},
      {"2024-01-02", TomlValue(TomlDateTime{.date = quorval::records::TomlDate{2024, 1, 2}})},
      {"not toml = at all", TomlValue("not toml = at all")},
      {"[1, 2", TomlValue("[1, 2")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_value_text(c.text), c.value) << '"' << c.text << '"';
  }
  // The value is a double, yet its listing text is "1". Feeding that text back through
  // parse_value_text would give an integer, so the inline form does not preserve the type.
  EXPECT_EQ(format_inline_value(parse_value_text("1.0")), "1");
}

}  // namespace
}  // namespace keshd::config::edit
