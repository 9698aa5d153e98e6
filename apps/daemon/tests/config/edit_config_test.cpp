// Reading, listing, setting and removing settings by dotted key across
// daemon.toml and the active team's team.toml, with real files in a
// temporary daemon home and channel secrets in the team's sealed store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "config/edit/config_edit.hpp"
#include "config/edit/inline_value.hpp"
#include "config/team_config.hpp"
#include "core/error.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config::edit {
namespace {

using test_files::read_file;
using test_files::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The comment line and the order mqtt, actor, http would not survive a rewrite, which sorts tables
// and drops comments. Comparing the file with this constant therefore shows whether any edit wrote
// to it.
const std::string kDaemonToml =
    "# my settings\n"
    "active_team = \"t1\"\n"
    "[mqtt]\n"
    "broker_url = \"mqtt://b\"\n"
    "password = \"pw\"\n"
    "[actor]\n"
    "name = \"n\"\n"
    "[http]\n"
    "bind = \"127.0.0.1:0\"\n";

// Each test gets its own temporary home with a fresh daemon.toml. No team.toml is written here, so
// tests that need one create it through a first edit of a team key.
class EditConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(daemon_, kDaemonToml); }

  // The text that `config ls` would show for each pair, secrets masked.
  std::vector<std::string> listing(const fs::path& path) {
    // A failed listing is recorded as a test failure and then treated as empty, so the caller's
    // comparison still runs.
    auto pairs = flatten_config(layout_, path);
    EXPECT_TRUE(pairs.has_value()) << pairs.error().message;
    std::vector<std::string> out;
    // Masking is decided by the key alone, through is_secret_key, and the value of a masked pair
    // is never formatted.
    for (const auto& pair : pairs.value_or(std::vector<ConfigPair>{}))
      out.push_back(pair.key + "=" + (is_secret_key(pair.key) ? "(set)" : format_inline_value(pair.value)));
    return out;
  }

  // Values and errors are folded into one string, so a test can expect either with a single
  // comparison.
  std::string get_text(const std::string& key) {
    auto value = get_config_toml_value(layout_, daemon_, key);
    return value ? format_inline_value(*value) : "error: " + value.error().message;
  }

  std::vector<std::string> stored_secrets() {
    // The placeholder keeps a store that can't be read distinct from one that is empty; an empty
    // list would let emptiness checks pass by mistake.
    return team_config::stored_secret_keys(layout_, "t1").value_or(std::vector<std::string>{"<unreadable>"});
  }

  // The order of these members matters: layout_ is built from home_, and both paths are built from
  // layout_, so each must be declared after the one it uses.
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  fs::path daemon_ = layout_.daemon_toml();
  fs::path team_ = layout_.team_state_dir("t1") / "team.toml";
};

TEST_F(EditConfigTest, SetStoresTheValueATextStandsFor) {
  // Quotes decide the type: 8080 is stored as an integer and "8080" in quotes as a string. The
  // float 1.0 is shown as 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8080", "8080"},
      {"\"8080\"", "\"8080\""},
      {"localhost", "\"localhost\""},
      {"", "\"\""},
      {"1.0", "1"},
      {"[1, \"a\", true]", "[1, \"a\", true]"},
  };
  for (const auto& [text, shown] : cases) {
    // Every round writes the same key, so a new value also has to replace one of a different type.
    // The table extra does not exist before the first round and is created by it.
    ASSERT_TRUE(set_config_value(layout_, daemon_, "extra.value", text).has_value()) << text;
    EXPECT_EQ(get_text("extra.value"), shown) << text;
  }
  // The typed loader reads the key auto into the field automatic, so the text has to be stored as
  // a boolean and not as the string "false".
  ASSERT_TRUE(set_config_value(layout_, daemon_, "update.auto", "false").has_value());
  auto loaded = DaemonConfig::load(daemon_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->update->automatic, false);
}

TEST_F(EditConfigTest, ADaemonTomlEditRewritesTheWholeFileSorted) {
  ASSERT_TRUE(set_config_value(layout_, daemon_, "a.b.c", "1").has_value());
  ASSERT_TRUE(set_config_value(layout_, daemon_, "foo", "bar").has_value());
  // The root keys active_team and foo come first, then the tables by name. Setting a.b.c creates
  // both tables on the way, but only [a.b] is printed because a has no plain values.
  EXPECT_EQ(read_file(daemon_),
            "active_team = \"t1\"\n"
            "foo = \"bar\"\n"
            "\n"
            "[a.b]\n"
            "c = 1\n"
            "\n"
            "[actor]\n"
            "name = \"n\"\n"
            "\n"
            "[http]\n"
            "bind = \"127.0.0.1:0\"\n"
            "\n"
            "[mqtt]\n"
            "broker_url = \"mqtt://b\"\n"
            "password = \"pw\"\n");
  // A key may also name a whole table, which is then returned as one value and shown inline.
  EXPECT_EQ(get_text("http"), "{ bind = \"127.0.0.1:0\" }");
}

TEST_F(EditConfigTest, RefusedEditsLeaveDaemonTomlAsItWas) {
  struct Case {
    std::string action;
    std::string key;
    std::string message;
  };
  // The text stops after the opening backtick so that each case can append its own field name and
  // closing backtick.
  const std::string validate = "validate " + daemon_.string() + ": missing field `";
  // Some cases fail while walking the key and others only at validation. http.bind is a string, so
  // nothing can be set below it, whereas setting mqtt to "x" works on the tree and is refused
  // because the record expects a table there. For http.bind.x.y, set and unset report different
  // errors.
  const std::vector<Case> cases = {
      {"set", "http.bind.x", "parent for http.bind.x is not a table"},
      {"set", "http.bind.x.y", "x is not a table"},
      {"set", "", "config key cannot be empty"},
      {"set", "..", "config key cannot be empty"},
      {"set", "mqtt",
       "validate " + daemon_.string() + ": invalid type: string \"x\", expected struct MqttConfig"},
      {"unset", "http.bind.x", "parent for http.bind.x is not a table"},
      {"unset", "http.bind.x.y", "missing key: http.bind.x.y"},
      {"unset", "http.port_file", "missing key: http.port_file"},
      {"unset", "", "config key cannot be empty"},
      {"unset", "...", "config key cannot be empty"},
      {"unset", "mqtt.broker_url", validate + "broker_url`"},
      {"unset", "mqtt", validate + "mqtt`"},
      {"unset", "actor", validate + "actor`"},
      {"set", "max_attachments",
       "validate " + daemon_.string() + ": invalid type: string \"x\", expected u64"},
  };
  for (const Case& c : cases) {
    // The set cases pass a finished string value, so no text is parsed and the type errors always
    // speak of string "x".
    auto result = c.action == "set"
                      ? set_config_toml_value(layout_, daemon_, c.key, quorval::records::TomlValue("x"))
                      : unset_config_value(layout_, daemon_, c.key);
    ASSERT_FALSE(result.has_value()) << c.action << " " << c.key;
    EXPECT_THAT(result.error().message, StartsWith(c.message)) << c.action << " " << c.key;
    // The file is compared after every case, which also guarantees that the next case starts from
    // the same content.
    EXPECT_EQ(read_file(daemon_), kDaemonToml) << c.action << " " << c.key;
  }
  // Reading an empty key is reported as a missing key, with the key as it was typed, whereas set
  // and unset say that the key cannot be empty.
  EXPECT_EQ(get_text(""), "error: missing key: ");
  EXPECT_EQ(get_text(".."), "error: missing key: ..");
  EXPECT_EQ(get_text("mqtt.username"), "error: missing key: mqtt.username");
}

TEST_F(EditConfigTest, UnsetRemovesADaemonTomlKey) {
  ASSERT_TRUE(unset_config_value(layout_, daemon_, "mqtt.password").has_value());
  EXPECT_THAT(read_file(daemon_), Not(HasSubstr("password")));
  // The comment disappears even though the edit concerned another line, because the file is
  // written anew from its values.
  EXPECT_THAT(read_file(daemon_), Not(HasSubstr("# my settings")));
}

TEST_F(EditConfigTest, ReadFailuresOfDaemonToml) {
  const fs::path missing = home_.home() / "nowhere.toml";
  auto listed = flatten_config(layout_, missing);
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().message, StartsWith("read " + missing.string() + ": "));
  // Setting a key does not start a new file: a daemon.toml that can't be read makes the edit fail,
  // and the path stays absent.
  EXPECT_FALSE(set_config_value(layout_, missing, "foo", "1").has_value());
  EXPECT_FALSE(fs::exists(missing));

  write_file(daemon_, "[actor\n");
  auto broken = flatten_config(layout_, daemon_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message, StartsWith("parse " + daemon_.string() + ": "));
}

// The files of an edit may hold credentials: whatever mode they had, the
// edit leaves them owner-only.
TEST_F(EditConfigTest, EditedFilesAreOwnerOnlyWhateverTheirFormerMode) {
  // This edit creates team.toml. Without it, changing the permissions of team_ in the loop would
  // throw for a missing file.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.enabled", "true").has_value());
  for (const unsigned mode : {0666u, 0644u, 0640u}) {
    SCOPED_TRACE(mode);
    fs::permissions(daemon_, fs::perms(mode));
    fs::permissions(team_, fs::perms(mode));
    // The three edits cover the different destinations: the MQTT password goes into daemon.toml,
    // the bot token into the sealed store and the enabled flag into team.toml.
    ASSERT_TRUE(set_config_value(layout_, daemon_, "mqtt.password", "new-password").has_value());
    ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.bot_token", "kook-secret").has_value());
    ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.enabled", "false").has_value());
    EXPECT_EQ(test_files::mode_of(daemon_), 0600u);
    EXPECT_EQ(test_files::mode_of(team_), 0600u);
  }
}

// Temporary files that killed writers left (some holding passwords) are
// removed by the next edit of their file, which holds the file's lock.
TEST_F(EditConfigTest, AnEditSweepsTemporaryFilesOfKilledWriters) {
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.enabled", "true").has_value());
  const fs::path state = team_.parent_path();
  // The leftovers carry the name of the file being written, two numbers and .tmp. Two belong to
  // daemon.toml, one to team.toml and one to the secret store.
  const std::vector<fs::path> left{daemon_.parent_path() / "daemon.toml.4242.0.tmp",
                                   daemon_.parent_path() / "daemon.toml.4242.1.tmp",
                                   state / "team.toml.77.3.tmp", state / "secrets.enc.77.4.tmp"};
  for (const fs::path& path : left) {
    write_file(path, "password = \"left behind\"\n");
    // The files are dated five minutes back, so this test says nothing about how younger temporary
    // files are treated.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  // log.level lives in daemon.toml, so this edit removes that file's leftovers and must leave
  // those of team.toml alone.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "log.level", "debug").has_value());
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_FALSE(fs::exists(left[1]));
  EXPECT_TRUE(fs::exists(left[2]));
  // Storing a channel secret clears the leftovers of both the team file and the secret store,
  // though the secret itself ends up in the store only.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.bot_token", "kook-secret").has_value());
  EXPECT_FALSE(fs::exists(left[2]));
  EXPECT_FALSE(fs::exists(left[3]));
}

TEST_F(EditConfigTest, TeamKeysLiveInTheActiveTeamsFile) {
  // The first part of the key picks the file: team_share and channels go to the active team, even
  // though the call is given the path of daemon.toml.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "team_share.auto_sync", "false").has_value());
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.enabled", "true").has_value());
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.kook.bot_token", "kook-secret").has_value());
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.seatalk.enabled", "true").has_value());
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.seatalk.app_secret", "sea-secret").has_value());

  // An exact match, comment included, shows that none of the five edits rewrote daemon.toml.
  EXPECT_EQ(read_file(daemon_), kDaemonToml);
  const std::string team_text = read_file(team_);
  EXPECT_THAT(team_text, HasSubstr("[team_share]\nauto_sync = false\n"));
  EXPECT_THAT(team_text, HasSubstr("[channels.kook]\nenabled = true\n"));
  // The word is part of both secret values and of the key app_secret, so this rules out the values
  // as well as an app_secret entry left in the file.
  EXPECT_THAT(team_text, Not(HasSubstr("secret")));
  // Secrets are stored under their full dotted keys, and the keys come back sorted.
  EXPECT_THAT(stored_secrets(), ElementsAre("channels.kook.bot_token", "channels.seatalk.app_secret"));
  EXPECT_FALSE(DaemonConfig::team_share_auto_sync_enabled_from_disk(layout_));

  EXPECT_EQ(get_text("team_share.auto_sync"), "false");
  EXPECT_EQ(get_text("channels.kook"), "{ enabled = true }");
  // A stored secret can't be read back through get: it looks like a key that was never set, and
  // the table above shows no trace of it either.
  EXPECT_EQ(get_text("channels.kook.bot_token"), "error: missing key: channels.kook.bot_token");

  // Another daemon.toml path does not change which team file is used.
  const fs::path other = home_.home() / "other.toml";
  // This file has no active_team line, so the team has to come from the daemon.toml that layout_
  // points to.
  write_file(other, "[actor]\nname = \"o\"\n[mqtt]\nbroker_url = \"\"\n");
  auto via_other = get_config_toml_value(layout_, other, "team_share.auto_sync");
  ASSERT_TRUE(via_other.has_value());
  EXPECT_EQ(*via_other, quorval::records::TomlValue(false));
}

TEST_F(EditConfigTest, UnsetOfTeamKeysAndTheirSecrets) {
  // A whole channel can be set as one inline table. Its credential is split off on the way:
  // bot_token goes to the store as channels.discord.bot_token, while enabled goes to team.toml.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.discord", "{ enabled = true, bot_token = \"d\" }")
                  .has_value());
  ASSERT_TRUE(
      set_config_value(layout_, daemon_, "channels.wecom", "{ enabled = true, secret = \"w\" }").has_value());
  // The last part makes this a secret name for masking, but the key is not under channels, so the
  // value stays in team.toml and does not appear in the store.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "team_share.token", "\"not a channel\"").has_value());
  EXPECT_THAT(stored_secrets(), ElementsAre("channels.discord.bot_token", "channels.wecom.secret"));

  // A channel secret is forgotten in the secret map; team.toml is not written.
  const std::string before = read_file(team_);
  // Equal text alone would not reveal a rewrite with the same content, so the modification time is
  // compared too.
  const auto written_at = fs::last_write_time(team_);
  ASSERT_TRUE(unset_config_value(layout_, daemon_, "channels.discord.bot_token").has_value());
  EXPECT_THAT(stored_secrets(), ElementsAre("channels.wecom.secret"));
  EXPECT_EQ(read_file(team_), before);
  EXPECT_EQ(fs::last_write_time(team_), written_at);

  // Once the secret is gone from the store, a second unset fails like one of any absent key
  // instead of succeeding quietly.
  auto again = unset_config_value(layout_, daemon_, "channels.discord.bot_token");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "missing key: channels.discord.bot_token");

  // A secret-named key that does stand in team.toml is removed from the file.
  EXPECT_THAT(before, HasSubstr("token = \"not a channel\""));
  ASSERT_TRUE(unset_config_value(layout_, daemon_, "team_share.token").has_value());
  EXPECT_THAT(read_file(team_), Not(HasSubstr("token")));

  // Removing a whole channel drops the secrets stored under it.
  ASSERT_TRUE(unset_config_value(layout_, daemon_, "channels.wecom").has_value());
  EXPECT_THAT(read_file(team_), Not(HasSubstr("wecom")));
  // The discord token was removed earlier, so the wecom secret was the last one, and a leftover
  // here would be an orphan of the removed table.
  EXPECT_TRUE(stored_secrets().empty());

  // The discord table itself still exists with enabled = true; a missing key below it that is not
  // a secret gives the same kind of error.
  auto plain = unset_config_value(layout_, daemon_, "channels.discord.model");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "missing key: channels.discord.model");
}

TEST_F(EditConfigTest, RefusedTeamFileEditsLeaveItAsItWas) {
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.discord.enabled", "true").has_value());
  const std::string before = read_file(team_);
  // The text maybe is not a TOML value, so it becomes a string, and validation refuses it where a
  // boolean is expected. Unlike errors for daemon.toml, the message gives just the file name and
  // not the path.
  auto refused = set_config_value(layout_, daemon_, "channels.discord.enabled", "maybe");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, StartsWith("validate team.toml: invalid type: string \"maybe\""));
  EXPECT_EQ(read_file(team_), before);

  ASSERT_TRUE(
      set_config_value(layout_, daemon_, "channels.wecom", "{ enabled = true, bots = [{ bot_id = \"b\" }] }")
          .has_value());
  // List entries can't be addressed by position: the part 0 is taken as a table name, and the walk
  // stops because no table is found there.
  auto indexed = set_config_value(layout_, daemon_, "channels.wecom.bots.0.secret", "s");
  ASSERT_FALSE(indexed.has_value());
  EXPECT_EQ(indexed.error().message, "0 is not a table");
}

TEST_F(EditConfigTest, ListingJoinsBothFilesSortedByKey) {
  ASSERT_TRUE(set_config_value(layout_, daemon_, "channels.wecom",
                               "{ enabled = true, bots = [{ bot_id = \"b1\", secret = \"s1\" }] }")
                  .has_value());
  // Secrets inside a list are stored under the entry's bot_id instead of its position, here b1.
  EXPECT_THAT(stored_secrets(), ElementsAre("channels.wecom.bots[b1].secret"));
  // The new line goes in front because a root key must precede the first table header; appended at
  // the end, it would become part of the last table.
  write_file(team_, "local_agent = \"pi\"\n" + read_file(team_));
  // A channels table left in daemon.toml is listed too, before the team file's.
  write_file(daemon_, kDaemonToml + "[channels.wecom]\nenabled = false\n");

  // channels.wecom.enabled appears twice, first false from daemon.toml and then true from
  // team.toml, since the listing does not merge equal keys. The bots list is one pair, and its
  // secret is absent because it was moved to the store.
  EXPECT_EQ(listing(daemon_), (std::vector<std::string>{
                                  "active_team=\"t1\"",
                                  "actor.name=\"n\"",
                                  "channels.wecom.bots=[{ bot_id = \"b1\" }]",
                                  "channels.wecom.enabled=false",
                                  "channels.wecom.enabled=true",
                                  "http.bind=\"127.0.0.1:0\"",
                                  "local_agent=\"pi\"",
                                  "mqtt.broker_url=\"mqtt://b\"",
                                  "mqtt.password=(set)",
                              }));

  // local_agent is listed from team.toml but addressed in daemon.toml.
  EXPECT_EQ(get_text("local_agent"), "error: missing key: local_agent");
  // Setting local_agent writes to daemon.toml as well, so listing and addressing differ for this
  // key.
  ASSERT_TRUE(set_config_value(layout_, daemon_, "local_agent", "pi").has_value());
  EXPECT_THAT(read_file(daemon_), HasSubstr("local_agent = \"pi\""));

  // A team file that does not parse leaves the listing to daemon.toml.
  write_file(team_, "[channels\n");
  const std::vector<std::string> alone = listing(daemon_);
  // The seven pairs are the five of kDaemonToml plus channels.wecom.enabled=false, appended above,
  // and local_agent, set just before.
  EXPECT_EQ(alone.size(), 7u);
  EXPECT_THAT(alone, Not(::testing::Contains("channels.wecom.enabled=true")));
  // Asking for a team key directly does report the broken file, while the listing passes over it.
  auto broken_team = get_config_toml_value(layout_, daemon_, "channels.wecom");
  ASSERT_FALSE(broken_team.has_value());
}

}  // namespace
}  // namespace keshd::config::edit
