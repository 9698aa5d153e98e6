/*
 * Checks how a team's settings are split between team.toml and the sealed secrets. A save
 * validates the value, moves each text secret into a map keyed by its dotted path, seals that map
 * and writes the file without the secrets; a typed read puts them back where their paths still
 * lead. hydrate and persist_from carry the same data into and out of the daemon's configuration
 * for the active team. The tests look at both sides, the file and the map, since a save has to
 * keep them in step.
 */
#include "config/team_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "config/secret_store.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/records/toml.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config::team_config {
namespace {

namespace fs = std::filesystem;
namespace records = quorval::records;
using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;
using testing::LogCapture;
using Keys = std::vector<std::string>;

// A text that does not parse is recorded as a failure and gives a default value, so a mistake in a
// test's own TOML shows up here and not as a puzzling save error.
TomlValue toml(const std::string& text) {
  auto parsed = records::parse_toml(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
  return parsed ? TomlValue(std::move(*parsed)) : TomlValue();
}

class TeamConfigTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path file_ = temp_.keshd_home() / "teams/t1/state/team.toml";
  fs::path sealed_ = temp_.keshd_home() / "teams/t1/state/secrets.enc";

  // hydrate and persist_from take no team id and find the team through active_team, so it has to
  // name the team that the other helpers pass directly.
  void SetUp() override { write_file(temp_.keshd_home() / "daemon.toml", "active_team = \"t1\"\n"); }

  // A failed ASSERT returns from this helper only. The test goes on, so later failures may just
  // follow from the first.
  void save(const std::string& text) {
    auto saved = save_value(layout_, "t1", toml(text));
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Takes a value and not a text, so that a test can also pass something that is no table.
  std::string save_error(TomlValue value) {
    auto saved = save_value(layout_, "t1", std::move(value));
    EXPECT_FALSE(saved);
    return saved ? "" : saved.error().message;
  }
  // Reads the sealed map by itself, without putting anything into the settings. The error is
  // evaluated only if the expectation fails, so a good result is never asked for one.
  SecretMap secrets() {
    auto map = load_secret_map(layout_, "t1");
    EXPECT_TRUE(map) << map.error().message;
    return map ? *map : SecretMap{};
  }
  // Reads the settings with the secrets put back, as a user of the settings sees them.
  TeamFileConfig typed() {
    auto file = load_typed(layout_, "t1");
    EXPECT_TRUE(file) << file.error().message;
    return file ? *file : TeamFileConfig{};
  }
};

// Makes its own home instead of using the fixture, whose daemon.toml names a team; without one,
// the active path falls back to _unclaimed.
TEST(TeamConfigPaths, FileLiesInTheTeamsStateDirectory) {
  quorval::testing::TempHome temp;
  const Layout layout(temp.keshd_home());
  EXPECT_EQ(path_for(layout, " t1 "), temp.keshd_home() / "teams/t1/state/team.toml");
  EXPECT_EQ(active_path(layout), temp.keshd_home() / "teams/_unclaimed/state/team.toml");
}

// The first segment has to match as a whole: "channelsx" and "channels_x.y" begin with the right
// letters but are not team keys.
TEST(TeamConfigPaths, TeamKeys) {
  for (const char* key : {"channels", "team_share", "channels.discord.bot_token", "team_share.auto_sync"})
    EXPECT_TRUE(is_team_key(key)) << key;
  for (const char* key : {"channelsx", "team_shares.a", "mqtt.password", "", "channels_x.y"})
    EXPECT_FALSE(is_team_key(key)) << key;
}

TEST(TeamConfigPaths, SplitPathKeepsDotsInsideBrackets) {
  struct Case {
    std::string path;
    std::vector<std::string> segments;
  };
  // A dot splits only outside brackets, and brackets nest: in "a[[x].y].z" the first "]" still
  // leaves one open, so only the dot before z splits. A "]" without a partner is plain text. An
  // empty segment in the middle is kept, while a trailing dot adds none.
  const Case cases[] = {
      {"channels.wecom.bots[B7].secret", {"channels", "wecom", "bots[B7]", "secret"}},
      {"channels.a[x.y].b", {"channels", "a[x.y]", "b"}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a"}},
      {"", {}},
      {"a]b.c", {"a]b", "c"}},
      {"a[[x].y].z", {"a[[x].y]", "z"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_path(c.path), c.segments) << c.path;
}

TEST_F(TeamConfigTest, MissingFileReadsAsAnEmptyTableAndDefaults) {
  auto value = load_value(layout_, "t1");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, TomlValue());
  const TeamFileConfig file = typed();
  EXPECT_EQ(file.local_agent, std::nullopt);
  EXPECT_EQ(file.team_share, TeamShareConfig{});
  EXPECT_EQ(file.channels, ChannelsConfig{});
}

TEST_F(TeamConfigTest, SecretsLeaveTheFileAndComeBackOnTypedReads) {
  // The bots come before the [channels.wecom] table they belong to, which TOML allows.
  save(R"(
[channels.discord]
enabled = true
bot_token = "discord-token"

[[channels.wecom.bots]]
bot_id = "B1"
secret = "s1"

[[channels.wecom.bots]]
bot_id = "B2"
secret = "s2"
api_key = ""
)"
       "\n[channels.wecom]\nenabled = true\n");
  const std::string written = read_file(file_);
  EXPECT_EQ(written.find("discord-token"), std::string::npos);
  EXPECT_EQ(written.find("secret"), std::string::npos);
  EXPECT_EQ(written.find("api_key"), std::string::npos);  // an empty secret goes without an entry
  EXPECT_EQ(mode_of(file_), 0600u);
  // A bot is named by its id in brackets and not by its position, so its secret follows it when
  // the list is reordered.
  EXPECT_EQ(secrets(), (SecretMap{{"channels.discord.bot_token", "discord-token"},
                                  {"channels.wecom.bots[B1].secret", "s1"},
                                  {"channels.wecom.bots[B2].secret", "s2"}}));

  const TeamFileConfig file = typed();
  ASSERT_TRUE(file.channels.discord);
  EXPECT_EQ(file.channels.discord->bot_token, "discord-token");
  ASSERT_TRUE(file.channels.wecom);
  ASSERT_EQ(file.channels.wecom->bots.size(), 2u);
  EXPECT_EQ(file.channels.wecom->bots[1].secret, "s2");
}

TEST_F(TeamConfigTest, ASecretStaysWhileItsTableStays) {
  save(
      "[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"B1\"\nsecret = \"s1\"\n"
      "[[channels.wecom.bots]]\nbot_id = \"B2\"\nsecret = \"s2\"\n");
  // Saved again without B2 and without any secret value.
  save("[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"B1\"\n");
  // A save without a secret's value leaves the stored one alone, so B1 keeps "s1". B2's table is
  // gone, and its secret goes with it. Dropping a secret while its table stays takes
  // forget_secret.
  EXPECT_EQ(stored_secret_keys(layout_, "t1"), Keys{"channels.wecom.bots[B1].secret"});
  EXPECT_EQ(typed().channels.wecom->bots.at(0).secret, "s1");
}

TEST_F(TeamConfigTest, AnUnidentifiedBotKeepsItsPositionalPath) {
  save("[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"\"\nsecret = \"first\"\n");
  // Without an id the bot's position has to serve, counted from 0 and marked with "#".
  EXPECT_EQ(stored_secret_keys(layout_, "t1"), Keys{"channels.wecom.bots[#0].secret"});
  save(
      "[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"\"\nbot_name = \"new\"\n"
      "[[channels.wecom.bots]]\nbot_id = \"\"\nbot_name = \"old\"\n");
  EXPECT_EQ(stored_secret_keys(layout_, "t1"), Keys{"channels.wecom.bots[#0].secret"});
  const auto bots = typed().channels.wecom->bots;
  // A positional path belongs to the place and not to the bot: "new" now stands at 0 and gets
  // "first", and "old" at 1 gets nothing. Only an id lets a secret move with its bot.
  EXPECT_EQ(bots.at(0).bot_name, "new");
  EXPECT_EQ(bots.at(0).secret, "first");
  EXPECT_EQ(bots.at(1).secret, "");
}

TEST_F(TeamConfigTest, BadBotIdsChangeNothing) {
  save("[channels.discord]\nenabled = true\nbot_token = \"keep\"\n");
  const std::string before = read_file(file_);
  // The sealed bytes are compared and not the opened map: each sealing uses a fresh nonce, so even
  // writing the same secrets again would show.
  const std::string sealed_before = read_file(sealed_);
  struct Case {
    std::string text;
    std::string error;
  };
  // A bracket in an id would make a path such as bots[B[1] ambiguous, and two bots with one id
  // would share a single entry in the map. The id is bot_id for wecom and app_id for seatalk, and
  // the message prints it with its quotes escaped.
  const Case cases[] = {
      {"[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"B1\"\nsecret = \"a\"\n"
       "[[channels.wecom.bots]]\nbot_id = \"B1\"\nsecret = \"b\"\n",
       "channels.wecom: duplicate bot id \"B1\" — each bot needs its own id"},
      {"[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"B[1\"\n",
       "channels.wecom: bot id \"B[1\" must not contain brackets"},
      {"[channels.seatalk]\nenabled = true\n[[channels.seatalk.bots]]\napp_id = \"say \\\"hi\\\"]\"\n",
       "channels.seatalk: bot id \"say \\\"hi\\\"]\" must not contain brackets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(save_error(toml(c.text)), c.error);
  }
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(read_file(sealed_), sealed_before);
}

TEST_F(TeamConfigTest, SecretKeysHoldingNoTextStayInTheFile) {
  // Only text is moved out. A number and a table under a secret's name are left where they are, as
  // the map holds nothing but strings.
  save("[channels.extra]\ntoken = 5\n[channels.extra.password]\nhint = \"x\"\n");
  const std::string written = read_file(file_);
  EXPECT_NE(written.find("token = 5"), std::string::npos);
  EXPECT_NE(written.find("[channels.extra.password]"), std::string::npos);
  EXPECT_TRUE(secrets().empty());
}

TEST_F(TeamConfigTest, ValidationFailuresWriteNothing) {
  // The value is checked before any secret is sealed; otherwise "t" would already be in
  // secrets.enc when the missing field is found.
  EXPECT_EQ(save_error(toml("[channels.discord]\nbot_token = \"t\"\n")).substr(0, 45),
            "validate team.toml: missing field `enabled` f");
  EXPECT_EQ(save_error(TomlValue("just text")),
            "validate team.toml: invalid type: string \"just text\", expected struct TeamFileConfig");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(sealed_));
}

TEST_F(TeamConfigTest, SeaTalkChannelSecretMovesOntoItsBot) {
  save(
      "[channels.seatalk]\nenabled = true\napp_id = \"A\"\napp_secret = \"S\"\n"
      "[[channels.seatalk.bots]]\napp_id = \"A\"\n");
  // The channel's app_id "A" names one of the bots, so "S" is filed under that bot and no entry
  // remains for the channel itself.
  EXPECT_EQ(secrets(), (SecretMap{{"channels.seatalk.bots[A].app_secret", "S"}}));
  EXPECT_EQ(typed().channels.seatalk->bots.at(0).app_secret, "S");
}

TEST_F(TeamConfigTest, SeaTalkChannelSecretStaysWithoutAClearBot) {
  // The channel's "A" matches neither X nor Y, and with two bots there is no telling which is
  // meant, so the secret stays with the channel.
  save(
      "[channels.seatalk]\nenabled = true\napp_id = \"A\"\napp_secret = \"S\"\n"
      "[[channels.seatalk.bots]]\napp_id = \"X\"\n[[channels.seatalk.bots]]\napp_id = \"Y\"\n");
  EXPECT_EQ(secrets(), (SecretMap{{"channels.seatalk.app_secret", "S"}}));

  // The previous file's app id picks the bot; a bot with its own secret keeps it.
  save(
      "[channels.seatalk]\nenabled = true\napp_id = \"Y\"\n"
      "[[channels.seatalk.bots]]\napp_id = \"X\"\n[[channels.seatalk.bots]]\napp_id = \"Y\"\n");
  save(
      "[channels.seatalk]\nenabled = true\napp_secret = \"S2\"\n"
      "[[channels.seatalk.bots]]\napp_id = \"X\"\n[[channels.seatalk.bots]]\napp_id = \"Y\"\napp_secret = "
      "\"own\"\n");
  // The last text gives no app_id for the channel, so the "Y" of the file before it decides. Y
  // brings "own", and "S2" is then dropped: it neither replaces that secret nor stays with the
  // channel.
  EXPECT_EQ(secrets(), (SecretMap{{"channels.seatalk.bots[Y].app_secret", "own"}}));
}

TEST_F(TeamConfigTest, TypedReadSkipsPathsThatNoLongerResolve) {
  save("[channels.discord]\nenabled = true\nbot_token = \"t\"\n");
  auto map = secrets();
  // Four ways to lead nowhere: an index into a list that is not there, a negative index, a step
  // below a text, and an index without digits.
  for (const char* path : {"channels.wecom.bots[#0].secret", "channels.wecom.bots[#-1].secret",
                           "channels.discord.bot_token.deeper", "channels.kook[#].bot_token"})
    map.emplace(path, "x");
  ASSERT_TRUE(store_secret_map(layout_, "t1", map));
  const TeamFileConfig file = typed();
  EXPECT_EQ(file.channels.discord->bot_token, "t");
  // A path that leads nowhere is skipped and creates no table on its way, so these two channels
  // stay unset.
  EXPECT_FALSE(file.channels.wecom);
  EXPECT_FALSE(file.channels.kook);
  // The next save drops what no longer resolves.
  ASSERT_TRUE(save_value(layout_, "t1", *load_value(layout_, "t1")));
  EXPECT_EQ(stored_secret_keys(layout_, "t1"), Keys{"channels.discord.bot_token"});
}

TEST_F(TeamConfigTest, IndexSegmentsAcceptAPlusAndNothingElse) {
  save("[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nbot_id = \"\"\n");
  // store_secret_map takes any path as it is; whether it leads somewhere is settled only by the
  // typed read.
  ASSERT_TRUE(store_secret_map(layout_, "t1", {{"channels.wecom.bots[#+0].secret", "plus"}}));
  EXPECT_EQ(typed().channels.wecom->bots.at(0).secret, "plus");
  // One index has no digits, one is past the only bot, which is at 0, and one is too large for a
  // 64-bit number.
  for (const char* path : {"channels.wecom.bots[#+].secret", "channels.wecom.bots[#1].secret",
                           "channels.wecom.bots[#99999999999999999999999].secret"}) {
    // Each call replaces the whole map, so "plus" is gone after the first round and cannot hide a
    // wrong match.
    ASSERT_TRUE(store_secret_map(layout_, "t1", {{path, "no"}}));
    EXPECT_EQ(typed().channels.wecom->bots.at(0).secret, "") << path;
  }
}

TEST_F(TeamConfigTest, ForgetSecret) {
  save("[channels.discord]\nenabled = true\nbot_token = \"t\"\n");
  // An unknown path is an error and not a silent success, so a caller learns of a mistyped key.
  EXPECT_EQ(forget_secret(layout_, "t1", "channels.kook.bot_token").error().message,
            "missing key: channels.kook.bot_token");
  ASSERT_TRUE(forget_secret(layout_, "t1", "channels.discord.bot_token"));
  EXPECT_TRUE(secrets().empty());
}

// team.toml and the secret map change together or not at all: a failed
// write of team.toml leaves the secret map as it was.
TEST_F(TeamConfigTest, AFailedTeamFileWriteLeavesTheSecretMapAsItWas) {
  save("[channels.discord]\nenabled = true\nbot_token = \"old\"\n");
  const std::string file_before = read_file(file_);
  {
    // The first rename replaces secrets.enc, the second would replace team.toml.
    quorval::fileio::fault::ScopedFault fault(quorval::fileio::fault::Call::Rename, EIO, 2);
    // When the write of team.toml fails, "new" has already been sealed. The save therefore has to
    // put the old map back, and the fault is set for one rename only, so that this can succeed.
    EXPECT_FALSE(
        save_value(layout_, "t1", toml("[channels.discord]\nenabled = true\nbot_token = \"new\"\n")));
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(read_file(file_), file_before);
  EXPECT_EQ(secrets(), (SecretMap{{"channels.discord.bot_token", "old"}}));
}

TEST_F(TeamConfigTest, StoringAnEqualMapWritesNothing) {
  save("[channels.discord]\nenabled = true\nbot_token = \"t\"\n");
  const std::string sealed = read_file(sealed_);
  ASSERT_TRUE(store_secret_map(layout_, "t1", secrets()));
  // A second sealing would change the bytes even for an equal map, because the nonce is new each
  // time; equal bytes therefore prove that nothing was written.
  EXPECT_EQ(read_file(sealed_), sealed);
  // A plain save takes the same shortcut: the secrets it carries over make an equal map.
  ASSERT_TRUE(save_value(layout_, "t1", *load_value(layout_, "t1")));
  EXPECT_EQ(read_file(sealed_), sealed);
}

TEST_F(TeamConfigTest, OtherSecretsOfTheStoreAreKept) {
  // The channel secrets share one sealed record with the two values set below, so writing the map
  // means reading the whole record and changing only its channel part.
  keshd::config::secret_store::SecretStore store(layout_);
  keshd::config::secret_store::TeamSecrets record;
  record.oss_team_secret = std::string(64, 'a');
  record.user_jwt = "jwt";
  ASSERT_TRUE(store.save("t1", record));
  save("[channels.discord]\nenabled = true\nbot_token = \"t\"\n");
  auto stored = store.load("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->oss_team_secret, record.oss_team_secret);
  EXPECT_EQ(stored->user_jwt, "jwt");
  EXPECT_EQ(stored->channel_secrets.size(), 1u);
}

TEST_F(TeamConfigTest, UnreadableFilesAreErrors) {
  // An array that is never closed: this is not TOML at all, so both kinds of read fail.
  write_file(file_, "channels = [\n");
  EXPECT_FALSE(load_value(layout_, "t1"));
  EXPECT_FALSE(load_typed(layout_, "t1"));

  // Valid TOML this time, but a text where a boolean is due, which only the typed read is sure to
  // notice.
  write_file(file_, "[channels.discord]\nenabled = \"yes\"\n");
  EXPECT_EQ(load_typed(layout_, "t1").error().message.substr(0, 17), "parse team.toml: ");

  // With team.toml gone the settings would be the defaults, so the error can come only from the
  // sealed file.
  fs::remove(file_);
  write_file(sealed_, "not a blob at all");
  EXPECT_EQ(load_typed(layout_, "t1").error().message.substr(0, 50),
            "read channel secrets: crypto: invalid magic: expec");
  // Even a text without secrets cannot be saved: the stored ones have to be read first to be
  // carried over, and taking them for empty would lose them.
  EXPECT_EQ(save_error(toml("[team_share]\nauto_sync = false\n")).substr(0, 22), "read channel secrets: ");
}

TEST_F(TeamConfigTest, WrittenLayoutIsSortedPrettyToml) {
  save(
      "local_agent = \"pi\"\n[team_share]\nauto_sync = false\n[channels.kook]\nenabled = false\n"
      "[channels.discord]\nenabled = true\nmodel = \"m\"\n");
  // Tables come in the order of their names and not in that of the text, and the plain key comes
  // first, as TOML needs it ahead of the headers. A table that holds only other tables, like
  // channels, gets no header of its own.
  EXPECT_EQ(read_file(file_),
            "local_agent = \"pi\"\n"
            "\n"
            "[channels.discord]\n"
            "enabled = true\n"
            "model = \"m\"\n"
            "\n"
            "[channels.kook]\n"
            "enabled = false\n"
            "\n"
            "[team_share]\n"
            "auto_sync = false\n");
}

TEST_F(TeamConfigTest, HydrateFillsTheTeamPartAndWarnsAboutOtherAgents) {
  save(
      "local_agent = \" pi \"\n[team_share]\nauto_sync = false\n[channels.discord]\nenabled = true\n"
      "bot_token = \"t\"\n");
  DaemonConfig config;
  {
    // The file says " pi ", which counts as pi once trimmed, so no warning may appear.
    LogCapture log;
    ASSERT_TRUE(hydrate(layout_, config));
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_FALSE(config.team_share.auto_sync);
  EXPECT_EQ(config.channels.discord->bot_token, "t");

  save("local_agent = \" claude \"\n");
  // Starts only after the save, so the one line expected below must come from hydrate.
  LogCapture log;
  ASSERT_TRUE(hydrate(layout_, config));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning team.toml names a runtime this daemon no longer runs; "
                                     "pi is the only local agent (#1247) local_agent=claude"});
  // The second file has neither part, and hydrate replaces both instead of merging: auto_sync
  // returns to its default, true, and the discord channel of the first file is gone.
  EXPECT_TRUE(config.team_share.auto_sync);
  EXPECT_FALSE(config.channels.discord);
}

TEST_F(TeamConfigTest, HydrateFailureLeavesTheConfigurationAlone) {
  write_file(file_, "not toml at all = = =\n");
  DaemonConfig config;
  // The opposite of the default, so that a failed hydrate that reset the team part would be
  // noticed.
  config.team_share.auto_sync = false;
  EXPECT_FALSE(hydrate(layout_, config));
  EXPECT_FALSE(config.team_share.auto_sync);
}

TEST_F(TeamConfigTest, PersistWritesTheTeamPartAndKeepsTheLocalAgent) {
  // The local agent lives in team.toml alone, so persist_from has to take it from the file that is
  // already there; writing only what the configuration holds would lose it.
  save("local_agent = \"pi\"\n");
  DaemonConfig config;
  config.team_share.auto_sync = false;
  config.channels.model = "gpt";
  config.channels.kook = KookChannel{};
  config.channels.kook->enabled = true;
  config.channels.kook->bot_token = "kook-token";
  ASSERT_TRUE(persist_from(layout_, config));

  const std::string written = read_file(file_);
  EXPECT_EQ(written.find("kook-token"), std::string::npos);
  EXPECT_NE(written.find("local_agent = \"pi\""), std::string::npos);
  EXPECT_EQ(mode_of(file_), 0600u);
  const TeamFileConfig file = typed();
  EXPECT_EQ(file.local_agent, "pi");
  // The configuration still holds the kook token, so this equality also shows that the token went
  // into the sealed map and came back from it.
  EXPECT_EQ(file.channels, config.channels);
  EXPECT_EQ(file.team_share, config.team_share);
}

}  // namespace
}  // namespace keshd::config::team_config
