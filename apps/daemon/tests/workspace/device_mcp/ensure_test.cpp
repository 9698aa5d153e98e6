// Bringing the device MCP file up to date: what a fresh home gets, what a
// user's file keeps, and when the file is written at all.

#include "workspace/device_mcp/ensure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fakes/log_capture.hpp"
#include "quorval/records/json.hpp"
#include "workspace/device_mcp/device_home.hpp"
#include "workspace/device_mcp/device_mcp.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using quorval::records::JsonValue;
using testing::DeviceHome;
using Kind = control::WorkspaceControlError::Kind;

// Lets a test see a rewrite that leaves the same text behind, provided the write puts a new file
// in place. The link itself is examined, not its target, and 0 stands for a failed lstat.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::string pretty(const JsonValue& value) {
  return quorval::records::to_json(value, quorval::records::JsonStyle::pretty);
}

// The scheme goes between the quotes unescaped, so it must hold no quote or backslash. Its line
// comes before the first table header because a TOML key after a header belongs to that table.
void write_daemon_toml(const DeviceHome& home, const std::string& app_scheme) {
  test_files::write_file(
      home.layout().daemon_toml(),
      "app_scheme = \"" + app_scheme + "\"\n[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"\"\n");
}

// Returns the names in file order, so comparing the result checks the position of the servers as
// well as their presence. "mcp" must be present as an object.
std::vector<std::string> server_names(const JsonValue& file) {
  std::vector<std::string> names;
  for (const auto& [name, value] : file["mcp"].items())
    names.push_back(name);
  return names;
}

// Each test has its own home, with the tool on disk and no scheme in the environment. A test that
// needs another start writes the file, daemon.toml or the variable before it calls ensure().
class EnsureDeviceMcp : public ::testing::Test {
 protected:
  // The lookup reads home.found when it is called and adds the scheme to home.asked. A test can
  // therefore change the answer beforehand and see afterwards whether the tool was searched for.
  control::ControlResult<bool> ensure() { return ensure_device_mcp(home.layout(), home.lookup()); }
  // The entry of `name` in the file's "mcp".
  JsonValue entry(const std::string& name) const { return home.json()["mcp"].value(name, JsonValue()); }

  DeviceHome home;
};

TEST_F(EnsureDeviceMcp, AnEmptyHomeGetsTheSchemaAndTheFourServersOnce) {
  home.env().set_env("QUORVAL_APP_SCHEME", "quorval");
  auto changed = ensure();
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_TRUE(*changed);

  const std::string sock = home.layout().control_endpoint().string();
  // Comparing the text and not the parsed value also fixes the key order, the two-space indent and
  // the missing final line break. Playwright is the one server that starts switched off.
  EXPECT_EQ(home.text(), R"({
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "quorval-introspect": {
      "type": "local",
      "enabled": true,
      "command": [
        ")" + home.tool() + R"(",
        "--api-port",
        "13144",
        "--sock=)" + sock + R"("
      ],
      "environment": {
        "QUORVAL_APP_SCHEME": "quorval"
      }
    },
    "playwright": {
      "type": "local",
      "enabled": false,
      "command": [
        "npx",
        "-y",
        "@playwright/mcp@0.0.86"
      ]
    },
    "chrome-control": {
      "type": "local",
      "enabled": true,
      "command": [
        "npx",
        "-y",
        "chrome-devtools-mcp@1.13.0",
        "--autoConnect"
      ]
    },
    "open-computer-use": {
      "type": "local",
      "enabled": true,
      "command": [
        "npx",
        "-y",
        "open-computer-use@1.1.4",
        "mcp"
      ],
      "timeout": 45,
      "environment": {
        "OPEN_COMPUTER_USE_VISUAL_CURSOR": "0"
      }
    }
  }
})");
  // One search for the tool, made with the scheme from the environment.
  EXPECT_EQ(home.asked, (std::vector<std::optional<std::string>>{"quorval"}));

  // The text alone cannot tell "not written" from "written again with the same content", so the
  // inode is kept too.
  const ino_t written = inode_of(home.file());
  const std::string before = home.text();
  auto again = ensure();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(inode_of(home.file()), written) << "an ensure with nothing to do rewrote the file";
  EXPECT_EQ(home.text(), before);
}

TEST_F(EnsureDeviceMcp, TheUsersOwnServersAndKeysAreKeptInPlace) {
  ASSERT_TRUE(ensure().has_value());
  JsonValue file = home.json();
  // Another "$schema" value counts as the user's choice; the default is for a file that has none.
  file["$schema"] = "https://example.invalid/other.json";
  file["theme"] = "dark";
  file["mcp"]["mine"] = {{"type", "remote"}, {"url", "https://example.invalid/mcp"}, {"extra", {1, 2}}};
  home.write(pretty(file));

  auto changed = ensure();
  ASSERT_TRUE(changed.has_value());
  // The four servers are already there, so the added keys and the extra server give no reason to
  // write.
  EXPECT_FALSE(*changed);
  EXPECT_EQ(home.json(), file);
}

// The lookup's staleness check looks at the first command element, which names an existing file
// here. With no scheme to compare, the other arguments, the old scheme and the timeout give no
// cause for a rebuild.
TEST_F(EnsureDeviceMcp, WithoutAnAppSchemeACurrentEntryStaysExactlyAsItIs) {
  const JsonValue mine = {{"type", "local"},
                          {"command", {home.tool(), "--custom"}},
                          {"environment", {{"QUORVAL_APP_SCHEME", "old"}, {"OTHER", "1"}}},
                          {"timeout", 9}};
  home.write(pretty({{"mcp", {{"quorval-introspect", mine}}}}));

  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(entry("quorval-introspect"), mine);
  // `asked` grows in resolve_binary and not in the staleness check, so an empty list means that no
  // tool was searched for.
  EXPECT_TRUE(home.asked.empty()) << "a current entry made the lookup run";
}

// The entry's command is current, but its scheme "alpha" differs from the wanted one, and that
// alone forces the rebuild. The blanks around "beta" are trimmed before it is compared and
// written.
TEST_F(EnsureDeviceMcp, ANewAppSchemeRebuildsTheEntryInPlaceAndKeepsItSwitchedOff) {
  home.write(pretty({{"mcp",
                      {{"mine", {{"type", "local"}, {"command", {"x"}}}},
                       {"quorval-introspect", home.introspect("alpha", false)},
                       {"last", {{"type", "local"}, {"command", {"y"}}}}}}}));
  home.env().set_env("QUORVAL_APP_SCHEME", "  beta ");

  auto changed = ensure();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(entry("quorval-introspect"), home.introspect("beta", false));
  const std::vector<std::string> names = server_names(home.json());
  // The rebuilt entry stays between "mine" and "last", and the three servers the file lacked are
  // appended after them.
  EXPECT_EQ(names, (std::vector<std::string>{"mine", "quorval-introspect", "last", "playwright",
                                             "chrome-control", "open-computer-use"}));
}

// The command's program does not exist, so the entry is stale even without a scheme. The rebuild
// takes the old "enabled" over unread, even a text where a boolean belongs.
TEST_F(EnsureDeviceMcp, AStaleCommandIsRebuiltWithWhateverEnabledValueTheUserSet) {
  home.write(pretty(
      {{"mcp",
        {{"quorval-introspect",
          {{"type", "local"}, {"enabled", "sometimes"}, {"command", {"/gone/quorval-introspect"}}}}}}}));
  ASSERT_TRUE(ensure().has_value());
  JsonValue expected = home.introspect();
  expected["enabled"] = "sometimes";
  EXPECT_EQ(entry("quorval-introspect"), expected);
}

// The capital letter makes "Quorval" invalid. A variable that is set but invalid ends the search
// for a scheme, so "valid" from daemon.toml is not used and the new entry gets no environment.
TEST_F(EnsureDeviceMcp, AnInvalidSchemeInTheEnvironmentCountsAsNoneEvenOverAValidConfiguredOne) {
  write_daemon_toml(home, "valid");
  home.env().set_env("QUORVAL_APP_SCHEME", "Quorval");

  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(entry("quorval-introspect"), home.introspect());
  EXPECT_EQ(home.asked, (std::vector<std::optional<std::string>>{std::nullopt}));

  // An existing current entry is then left alone, old scheme and all.
  JsonValue file = home.json();
  // The tool exists and no valid scheme is known, so "older" is neither replaced nor removed.
  file["mcp"]["quorval-introspect"] = home.introspect("older");
  home.write(pretty(file));
  auto changed = ensure();
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(entry("quorval-introspect"), home.introspect("older"));
}

// DeviceHome clears the variable, which lets the value in daemon.toml through. It is trimmed in
// the same way as the one from the environment.
TEST_F(EnsureDeviceMcp, TheConfiguredSchemeIsUsedWhenTheEnvironmentHasNone) {
  write_daemon_toml(home, " from-config ");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(entry("quorval-introspect"), home.introspect("from-config"));
}

TEST_F(EnsureDeviceMcp, AMissingToolIsLoggedAndTheOtherServersAreStillEnsured) {
  // The lookup now answers that there is no tool, so the stale entry cannot be rebuilt.
  home.found = std::nullopt;
  const JsonValue stale = {{"type", "local"}, {"command", {"/gone/quorval-introspect"}}};
  home.write(pretty({{"mcp", {{"quorval-introspect", stale}}}}));
  keshd::testing::LogCapture logs;

  auto changed = ensure();
  ASSERT_TRUE(changed.has_value());
  // The change comes from the three other servers; the stale entry is kept as it was and not
  // removed.
  EXPECT_TRUE(*changed);
  EXPECT_EQ(logs.count("warning quorval-introspect binary not found; skipping device MCP registration"), 1)
      << logs.text();
  EXPECT_EQ(entry("quorval-introspect"), stale);
  EXPECT_TRUE(home.json()["mcp"].contains("open-computer-use"));

  // On an empty home the entry stays missing.
  std::filesystem::remove(home.file());
  ASSERT_TRUE(ensure().has_value());
  EXPECT_FALSE(home.json()["mcp"].contains("quorval-introspect"));
  // Three is the usual four without the introspection entry.
  EXPECT_EQ(home.json()["mcp"].size(), 3u);
}

TEST_F(EnsureDeviceMcp, PlaywrightComesBackDisabledAndAUsersChoiceSurvives) {
  ASSERT_TRUE(ensure().has_value());
  JsonValue file = home.json();
  // Removing the entry by hand does not keep it away: the next ensure adds it again, switched off.
  quorval::records::swap_remove(file["mcp"], "playwright");
  home.write(pretty(file));
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(entry("playwright")["enabled"], false);
  EXPECT_EQ(entry("playwright")["command"][2], "@playwright/mcp@0.0.86");

  // Switched on by hand, on an unpinned command an older release wrote.
  file = home.json();
  file["mcp"]["playwright"]["enabled"] = true;
  file["mcp"]["playwright"]["command"][2] = "@playwright/mcp@latest";
  file["mcp"]["chrome-control"]["command"][2] = "chrome-devtools-mcp@latest";
  home.write(pretty(file));
  // Neither run pins the commands to a version or switches playwright off again. An entry that
  // exists keeps its values, and the default is used for a missing one.
  for (int i = 0; i < 2; ++i) {
    auto changed = ensure();
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(*changed);
  }
  EXPECT_EQ(home.json(), file);
}

// A missing "timeout" gets 45, and a missing cursor variable gets "0". The two are decided
// separately, so an entry can receive one without the other.
TEST_F(EnsureDeviceMcp, OpenComputerUseGetsItsTimeoutAndCursorSettingOnlyWhenMissing) {
  struct Case {
    const char* name;
    JsonValue before;
    JsonValue after;
  };
  // Older than the version written for a new entry. It has to come through unchanged, since an
  // existing command is not updated.
  const JsonValue cmd = {"npx", "-y", "open-computer-use@1.1.0", "mcp"};
  // Presence decides, not validity: the timeout "long" stays, and so does an environment that is a
  // text. An entry that is no object is left whole.
  const Case cases[] = {
      {"no timeout: both added",
       {{"command", cmd}},
       {{"command", cmd}, {"timeout", 45}, {"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "0"}}}}},
      {"a timeout of any value: kept, cursor added",
       {{"command", cmd}, {"timeout", "long"}},
       {{"command", cmd}, {"timeout", "long"}, {"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "0"}}}}},
      {"the cursor switched on: kept",
       {{"timeout", 10}, {"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "1"}}}},
       {{"timeout", 10}, {"environment", {{"OPEN_COMPUTER_USE_VISUAL_CURSOR", "1"}}}}},
      {"an environment that is no object: left",
       {{"timeout", 10}, {"environment", "x"}},
       {{"timeout", 10}, {"environment", "x"}}},
      {"no object: left", "disabled", "disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file holds this one server, so every run also adds the others. That is why the entry is
    // compared here and not the returned flag.
    home.write(pretty({{"mcp", {{"open-computer-use", c.before}}}}));
    ASSERT_TRUE(ensure().has_value());
    EXPECT_EQ(entry("open-computer-use"), c.after);
  }
}

TEST_F(EnsureDeviceMcp, ARetiredEntryIsDroppedWithTheLastEntryTakingItsPlace) {
  ASSERT_TRUE(ensure().has_value());
  JsonValue file = home.json();
  // A new object is built because a key added to the existing one would go to the end. The retired
  // entry has to stand first to show what fills its place.
  JsonValue mcp = JsonValue::object();
  mcp["keshd-send"] = {{"type", "local"}, {"command", {"keshd", "send"}}};
  for (const auto& [name, value] : file["mcp"].items())
    mcp[name] = value;
  file["mcp"] = mcp;
  home.write(pretty(file));
  // Capture starts after the first ensure, whose own update message would otherwise be counted
  // below.
  keshd::testing::LogCapture logs;

  auto changed = ensure();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  const std::vector<std::string> names = server_names(home.json());
  // From keshd-send, introspect, playwright, chrome-control, open-computer-use, the first is
  // removed and the last moves into its place. The three in between do not shift.
  EXPECT_EQ(names, (std::vector<std::string>{"open-computer-use", "quorval-introspect", "playwright",
                                             "chrome-control"}));
  // The short text would match a drop of any server, so a count of 1 shows that nothing else was
  // dropped.
  EXPECT_EQ(logs.count("dropping retired device MCP entry"), 1);
  EXPECT_EQ(logs.count("info dropping retired device MCP entry server=keshd-send"), 1) << logs.text();
  EXPECT_EQ(logs.count("info device MCP config updated path=" + home.file().string()), 1) << logs.text();
}

// The file itself is a readable object here, so it is not replaced by a fresh one as an unreadable
// file is. The second run shows that the first repaired nothing.
TEST_F(EnsureDeviceMcp, AnMcpThatIsNoObjectFailsEveryTimeAndIsLeftAsItIs) {
  const std::string text = "{\n  \"mcp\": [1, 2]\n}";
  home.write(text);
  for (int i = 0; i < 2; ++i) {
    auto changed = ensure();
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind(), Kind::Parse);
    EXPECT_EQ(changed.error().display(), "parse error: device mcp is not an object");
  }
  EXPECT_EQ(home.text(), text);
  // Loading the same file gives an empty layer where ensuring it gives an error.
  EXPECT_TRUE(load_device_mcp(home.layout()).empty());
}

// Here the text as a whole is not one JSON object, so nothing in it can be kept. This holds for an
// array, for an empty file and for a valid object followed by other text.
TEST_F(EnsureDeviceMcp, AFileThatDoesNotReadIsReplacedByAFreshOne) {
  for (const char* text : {"not json", "[1]", "{\"mcp\": {}} trailing", ""}) {
    SCOPED_TRACE(text);
    home.write(text);
    auto changed = ensure();
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(*changed);
    EXPECT_EQ(home.json()["$schema"], "https://opencode.ai/config.json");
    EXPECT_EQ(home.json()["mcp"].size(), 4u);
  }
}

TEST_F(EnsureDeviceMcp, AFailedWriteIsAnIoErrorWithTheSystemsText) {
  // A directory at the file's own path makes the final write fail, though the home around it
  // exists.
  std::filesystem::create_directories(home.file() / "occupied");
  auto changed = ensure();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), Kind::Io);
  // rfind with position 0 can match at the start alone, so this checks a prefix.
  EXPECT_EQ(changed.error().display().rfind("io error: ", 0), 0u) << changed.error().display();
  EXPECT_NE(changed.error().text().find("(os error "), std::string::npos) << changed.error().text();
}

}  // namespace
}  // namespace keshd::workspace::device_mcp
