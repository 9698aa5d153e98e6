// `keshd config` as an operator runs it: the real program, one envelope per
// run, against a throw-away home.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/config_cmd.hpp"
#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config_cmd_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the built program against a temporary home and checks its exit status and the JSON envelope
// it prints. SetUp saves a daemon.toml with a known password, then each fixture test drives the
// program through keshd(), which turns one run into an Answer. Every call is a new process, so a
// value set in one run and read in the next must have been saved in between. Json is the ordered
// kind, so comparing two objects also compares the order of their keys. The last test needs no
// process and calls the JSON conversion directly.
struct Answer {
  int exit_code;
  Json envelope;
};

// GoogleTest builds a new fixture object for each test, so each one starts from a fresh home and
// sees no edits left by another.
class ConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::DaemonConfig config = config::DaemonConfig::bootstrap();
    // A known password has to be on disk before the first run, because the masking tests search
    // the output for this exact text.
    config.mqtt.password = "hunter2";
    ASSERT_TRUE(config.save(config_path()).has_value());
  }

  fs::path config_path() const { return home_.keshd_home() / "daemon.toml"; }

  // Takes the arguments by value because the program's path is inserted in front of them.
  Answer keshd(std::vector<std::string> args) {
    args.insert(args.begin(), KESHD_BINARY);
    auto result = quorval::testing::run(args);
    // Holds for refused commands too: errors are expected in the envelope on standard output, with
    // nothing on standard error.
    EXPECT_EQ(result.err, "");
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the next
    // check can show the raw output. EXPECT is used because ASSERT cannot return from a function
    // that has a result.
    Json envelope = Json::parse(result.out, nullptr, false);
    EXPECT_FALSE(envelope.is_discarded()) << result.out;
    return {result.exit_code, envelope};
  }

  quorval::testing::TempHome home_;
};

TEST_F(ConfigCommandTest, SetParsesTomlLiteralsAndReadsBack) {
  struct Case {
    std::string text;
    Json stored;
  };
  // Text that is a TOML literal keeps its type: 1 is stored as a number, while "1" with its quotes
  // is stored as a string. The bare word debug is no literal and is stored as a string as it
  // stands.
  for (const Case& c : std::vector<Case>{{"false", false}, {"1", 1}, {"\"1\"", "1"}, {"debug", "debug"}}) {
    auto set = keshd({"config", "set", "log.level", c.text});
    EXPECT_EQ(set.exit_code, 0) << c.text << set.envelope;
    EXPECT_EQ(set.envelope["data"], (Json{{"key", "log.level"}, {"value", c.stored}})) << c.text;
    auto show = keshd({"config", "get", "log.level"});
    EXPECT_EQ(show.envelope["data"]["value"], c.stored) << c.text;
  }
}

// A team setting edited before the daemon ever started makes the team's
// folders itself: they hold team.toml and the sealed secrets, so owner-only.
TEST_F(ConfigCommandTest, TeamFoldersMadeByAnEditAreOwnerOnly) {
  auto set = keshd({"config", "set", "team_share.auto_sync", "false"});
  ASSERT_EQ(set.exit_code, 0) << set.envelope;
  // Each level is checked by itself, since a private inner folder says nothing about the rights of
  // the folders above it.
  for (const fs::path& dir : {home_.keshd_home() / "teams", home_.keshd_home() / "teams/_unclaimed",
                              home_.keshd_home() / "teams/_unclaimed/state"}) {
    SCOPED_TRACE(dir.string());
    ASSERT_TRUE(fs::is_directory(dir));
    // The mask keeps only the nine read, write and execute bits, so a set-group-ID bit inherited
    // from a parent folder does not fail the check.
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir).permissions()) & 0777u, 0700u);
  }
}

TEST_F(ConfigCommandTest, CredentialsNeverShow) {
  auto show = keshd({"config", "show", "mqtt.password"});
  EXPECT_EQ(show.exit_code, 0);
  EXPECT_EQ(show.envelope["data"]["value"], "(set)");

  auto set = keshd({"config", "set", "mqtt.password", "other"});
  // The answer to a set masks the new value as well, although the caller has just typed it.
  EXPECT_EQ(set.envelope["data"], (Json{{"key", "mqtt.password"}, {"value", "(set)"}}));

  auto ls = keshd({"config", "ls"});
  ASSERT_EQ(ls.exit_code, 0);
  // Without this flag the loop would pass just as well if the list left the key out altogether.
  bool listed = false;
  for (const auto& item : ls.envelope["data"]["items"]) {
    if (item["key"] == "mqtt.password") {
      listed = true;
      EXPECT_EQ(item["value"], "(set)");
    }
  }
  EXPECT_TRUE(listed);
  // Searches the whole answer, keys included, so a setting whose name or value contained the
  // letters "other" would fail here too.
  EXPECT_EQ(ls.envelope.dump().find("other"), std::string::npos);
}

// A refused value for a credential key is never quoted back, in daemon.toml
// or team.toml; refusals of other keys keep their exact text, value included.
TEST_F(ConfigCommandTest, RefusedCredentialValuesAreNeverEchoed) {
  const std::string daemon_file = "validate " + config_path().string() + ": ";
  struct Case {
    std::string key;
    std::string value;
    std::string message;
    bool secret;
  };
  // Unquoted 123456 and [987654] read as a TOML integer and array, which a string setting refuses.
  // The 2.5 case is the contrast: its key holds no credential, so the message does quote the
  // value.
  for (const Case& c : std::vector<Case>{
           {"mqtt.password", "123456",
            daemon_file + "invalid type: integer, expected a string for key `mqtt.password`", true},
           {"mqtt.password", "[987654]",
            daemon_file + "invalid type: sequence, expected a string for key `mqtt.password`", true},
           {"channels.discord.bot_token", "123456",
            "validate team.toml: invalid type: integer, expected a string for key "
            "`channels.discord.bot_token`",
            true},
           {"max_attachments", "2.5",
            daemon_file + "invalid type: floating point `2.5`, expected u64 for key `max_attachments`",
            false},
       }) {
    auto set = keshd({"config", "set", c.key, c.value});
    EXPECT_EQ(set.exit_code, 2) << c.key;
    const std::string message = set.envelope["error"]["message"];
    // Only the text up to the line number is fixed; the position after it depends on the layout of
    // the file.
    EXPECT_TRUE(message.starts_with(c.message + " at line ")) << message;
    if (c.secret) {
      EXPECT_EQ(message.find("987654"), std::string::npos) << message;
      EXPECT_EQ(message.find("123456"), std::string::npos) << message;
    }
  }
}

// A table or array printed whole masks every credential leaf inside it, at
// any depth, whichever command prints it.
TEST_F(ConfigCommandTest, CredentialsInsidePrintedTablesNeverShow) {
  ASSERT_EQ(keshd({"config", "set", "t.bots", R"([{name = "a", bot_token = "tok-in-array"}])"}).exit_code, 0);
  auto nested = keshd({"config", "set", "t.inner", R"({deep = {api_key = "key-in-table", n = 1}})"});
  ASSERT_EQ(nested.exit_code, 0);
  // Only the credential leaf is replaced. Its neighbour n keeps its value and type, and the tables
  // around them keep their shape.
  EXPECT_EQ(nested.envelope["data"]["value"], (Json{{"deep", {{"api_key", "(set)"}, {"n", 1}}}}));

  auto mqtt = keshd({"config", "show", "mqtt"});
  ASSERT_EQ(mqtt.exit_code, 0);
  EXPECT_EQ(mqtt.envelope["data"]["value"]["password"], "(set)");

  auto table = keshd({"config", "show", "t"});
  ASSERT_EQ(table.exit_code, 0);
  // The name was given first, yet the token is expected first: with ordered JSON this also fixes
  // the order in which the stored table is printed.
  EXPECT_EQ(table.envelope["data"]["value"]["bots"],
            (Json::array({{{"bot_token", "(set)"}, {"name", "a"}}})));
  EXPECT_EQ(table.envelope["data"]["value"]["inner"]["deep"]["api_key"], "(set)");

  auto ls = keshd({"config", "ls"});
  ASSERT_EQ(ls.exit_code, 0);
  // Every answer is searched for every secret, which also catches one turning up under a key that
  // the checks above do not look at.
  for (const auto& printed :
       {mqtt.envelope.dump(), table.envelope.dump(), ls.envelope.dump(), nested.envelope.dump()}) {
    for (const std::string secret : {"hunter2", "tok-in-array", "key-in-table"})
      EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in " << printed;
  }
}

TEST_F(ConfigCommandTest, ListIsSortedByKeyBytes) {
  auto ls = keshd({"config", "ls"});
  ASSERT_EQ(ls.exit_code, 0);
  std::vector<std::string> keys;
  for (const auto& item : ls.envelope["data"]["items"])
    keys.push_back(item["key"]);
  // An empty list counts as sorted, so it has to be ruled out first. The std::string comparison
  // below goes by unsigned byte values, not by locale.
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(ConfigCommandTest, MissingAndEmptyKeys) {
  // Reading and removing an absent key fail alike, so a removal that finds nothing to remove is an
  // error and not a silent success.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"config", "show", "no.such"}, {"config", "rm", "no.such"}}) {
    auto missing = keshd(args);
    EXPECT_EQ(missing.exit_code, 5);
    EXPECT_EQ(missing.envelope["error"]["code"], "not_found");
    EXPECT_EQ(missing.envelope["error"]["message"], "missing key: no.such");
    EXPECT_EQ(missing.envelope["error"]["next"], "keshd config ls");
  }
  // A key made only of dots has no named part and counts as empty. That is a bad request, exit
  // code 2, and not a missing key, exit code 5.
  for (const std::string key : {"", ".."}) {
    auto empty = keshd({"config", "show", key});
    EXPECT_EQ(empty.exit_code, 2) << key;
    EXPECT_EQ(empty.envelope["error"]["code"], "config_error");
    EXPECT_EQ(empty.envelope["error"]["message"], "config key cannot be empty");
  }
}

TEST_F(ConfigCommandTest, RemoveThenShowIsMissing) {
  ASSERT_EQ(keshd({"config", "set", "update.channel", "beta"}).exit_code, 0);
  // Uses the unset spelling; the test for missing keys goes through rm.
  auto rm = keshd({"config", "unset", "update.channel"});
  EXPECT_EQ(rm.exit_code, 0);
  EXPECT_EQ(rm.envelope["data"], (Json{{"key", "update.channel"}, {"removed", true}}));
  EXPECT_EQ(keshd({"config", "show", "update.channel"}).exit_code, 5);
}

TEST_F(ConfigCommandTest, PathAndMissingFile) {
  const fs::path elsewhere = home_.home() / "nowhere" / "d.toml";
  // Asking for the path neither needs the file nor creates it. The option is accepted after the
  // subcommand here and before it in the ls call below.
  auto path = keshd({"config", "path", "--config", elsewhere.string()});
  EXPECT_EQ(path.envelope["data"]["path"], elsewhere.string());
  EXPECT_FALSE(fs::exists(elsewhere));

  // Listing has to read the file, so here its absence is an error. A file named by the caller is
  // not replaced by defaults.
  auto ls = keshd({"config", "--config", elsewhere.string(), "ls"});
  EXPECT_EQ(ls.exit_code, 2);
  EXPECT_EQ(ls.envelope["error"]["code"], "config_error");
  EXPECT_TRUE(ls.envelope["error"]["message"].get<std::string>().starts_with("read "));

  EXPECT_EQ(keshd({"config", "path"}).envelope["data"]["path"], config_path().string());
}

TEST(ConfigToJson, ValuesJsonCannotHoldKeepTheirTomlText) {
  using quorval::records::TomlValue;
  EXPECT_EQ(cli::config_cmd::to_json(TomlValue(std::int64_t{42})), Json(42));
  EXPECT_EQ(cli::config_cmd::to_json(TomlValue(1.5)), Json(1.5));
  // JSON has no number for infinity, and the JSON library would write it as null, so the value is
  // carried as the string TOML uses for it.
  EXPECT_EQ(cli::config_cmd::to_json(TomlValue(std::numeric_limits<double>::infinity())), Json("inf"));
}

}  // namespace
}  // namespace keshd::config_cmd_tests
