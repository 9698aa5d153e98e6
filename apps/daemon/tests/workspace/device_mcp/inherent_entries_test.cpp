// The daemon's own device servers as they are first written.

#include "workspace/device_mcp/inherent_entries.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "quorval/records/json.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using quorval::records::JsonValue;

TEST(InherentEntries, EveryDownloadedServerNamesAnExactVersion) {
  const std::regex exact(R"(^(@[a-z0-9-]+/)?[a-z0-9-]+@[0-9]+\.[0-9]+\.[0-9]+$)");
  for (const JsonValue& entry : {playwright_entry(), chrome_control_entry(), open_computer_use_entry()}) {
    const JsonValue& command = entry["command"];
    // Stops the test before the next element is read as a package name, which holds for the form
    // npx, -y, package.
    ASSERT_EQ(command[0], "npx");
    const std::string package = command[2].get<std::string>();
    EXPECT_TRUE(std::regex_match(package, exact)) << package;
  }
}

// Compares compact text, so the order of the keys and arguments counts too. The socket path is
// derived from the layout: /srv/keshd gives /srv/keshd/run/keshd.sock.
TEST(InherentEntries, IntrospectNamesTheProgramTheControlSocketAndTheScheme) {
  const Layout layout("/srv/keshd");
  EXPECT_EQ(quorval::records::to_json(introspect_entry("/opt/q/quorval-introspect", layout, "quorval")),
            R"({"type":"local","enabled":true,"command":["/opt/q/quorval-introspect","--api-port","13144",)"
            R"("--sock=/srv/keshd/run/keshd.sock"],"environment":{"QUORVAL_APP_SCHEME":"quorval"}})");
  // Without a scheme the whole "environment" key is left out, not written as an empty object.
  EXPECT_FALSE(introspect_entry("quorval-introspect", layout, std::nullopt).contains("environment"));
}

// The result tells whether the entry was changed. A variable that exists counts as set whatever
// its value, so null is kept like "1"; an "environment" that is null or a list is not turned into
// an object.
TEST(EnsureVisualCursorDisabled, SetsTheCursorOffOnlyWhereNothingIsSet) {
  struct Case {
    const char* name;
    JsonValue before;
    bool changed;
    JsonValue after;
  };
  const Case cases[] = {
      {"no environment",
       {{"a", 1}},
       true,
       {{"a", 1}, {"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "0"}}}}},
      {"other variables",
       {{"environment", {{"X", "y"}}}},
       true,
       {{"environment", {{"X", "y"}, {"OPEN_COMPUTER_USE_VISUAL_CURSOR", "0"}}}}},
      {"set to 1",
       {{"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "1"}}}},
       false,
       {{"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "1"}}}}},
      {"set to null",
       {{"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", nullptr}}}},
       false,
       {{"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", nullptr}}}}},
      {"environment is a list", {{"environment", {1}}}, false, {{"environment", {1}}}},
      {"environment is null", {{"environment", nullptr}}, false, {{"environment", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits its argument in place, so it works on a copy and the table stays
    // constant.
    JsonValue entry = c.before;
    EXPECT_EQ(ensure_visual_cursor_disabled(entry), c.changed);
    EXPECT_EQ(entry, c.after);
  }
}

}  // namespace
}  // namespace keshd::workspace::device_mcp
