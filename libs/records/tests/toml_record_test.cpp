// TOML documents read into records and written back in the pretty layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample_records.hpp"

namespace quorval::records {
namespace {

using namespace samples;

// The typed part of team.toml that holds the channels.
struct TeamFile {
  ChannelsConfig channels;

  // Supplies the description by which from_toml and to_toml handle this type: one field, keyed
  // `channels`. Because the table sits under that key, the paths in refusals start with
  // `channels`, as in `channels.wecom.bots.0`.
  static constexpr auto describe() {
    using R = TeamFile;
    return rec::record("TeamFileConfig", rec::field("channels", &R::channels).or_default());
  }
};

constexpr const char* kMinimalDaemon = R"t(
[actor]
name = "keshd (unclaimed)"

[mqtt]
broker_url = ""
)t";

TEST(TomlRecord, MinimalDaemonFileLeavesEverythingElseUnset) {
  auto config = from_toml<DaemonConfig>(kMinimalDaemon);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->actor.name, "keshd (unclaimed)");
  EXPECT_EQ(config->actor.id, "");
  EXPECT_EQ(config->mqtt.broker_url, "");
  // The text has no `agents` table at all, yet the member is there to read: a missing table gives
  // a default one whose optional entries are unset.
  EXPECT_FALSE(config->agents.pi.has_value());
  EXPECT_FALSE(config->active_team.has_value());
  EXPECT_FALSE(config->http.has_value());
}

TEST(TomlRecord, RefusalsNameTheKeyPathAndPlace) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Places point at the value, not at its key: `max_attachments = ` takes 18 characters, so `-1`
  // is at column 19. A field missing from a nested table is placed at that table's header, while
  // one missing from the root has neither key nor place. An array may stand for a table, filling
  // its fields by position; the length reported is the index of the first required field not
  // filled. So `mqtt = []` gives 0, but `actor = []` gives 1, because the first position may be
  // absent and the second may not.
  const std::vector<Case> cases = {
      {"no mqtt table", "[actor]\nname = \"n\"\n", "missing field `mqtt`"},
      {"actor without name", "[actor]\nid = \"x\"\n[mqtt]\nbroker_url = \"\"\n",
       "missing field `name` for key `actor` at line 1 column 1"},
      {"key and its legacy name", "active_team = \"a\"\nteam_id = \"b\"\n" + std::string(kMinimalDaemon),
       "duplicate field `active_team`"},
      {"negative count", "max_attachments = -1\n" + std::string(kMinimalDaemon),
       "invalid value: integer `-1`, expected u64 for key `max_attachments` at line 1 column 19"},
      {"fraction for seconds", "idle_runtime_timeout_secs = 1.5\n" + std::string(kMinimalDaemon),
       "invalid type: floating point `1.5`, expected u64 for key `idle_runtime_timeout_secs` at line 1 "
       "column 29"},
      {"table of the wrong type", "mqtt = \"x\"\n[actor]\nname = \"n\"\n",
       "invalid type: string \"x\", expected struct MqttConfig for key `mqtt` at line 1 column 8"},
      {"short positional table", "mqtt = []\n[actor]\nname = \"n\"\n",
       "invalid length 0, expected struct MqttConfig with 3 elements for key `mqtt` at line 1 column 8"},
      {"positional actor", "actor = []\n[mqtt]\nbroker_url = \"\"\n",
       "invalid length 1, expected struct ActorConfig with 2 elements for key `actor` at line 1 column 9"},
      {"u32 out of range", std::string(kMinimalDaemon) + "[http]\nmax_sessions_per_token = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `http.max_sessions_per_token` at line 8 "
       "column 26"},
      {"list of the wrong type", std::string(kMinimalDaemon) + "[http]\nallowed_origins = \"*\"\n",
       "invalid type: string \"*\", expected a sequence for key `http.allowed_origins` at line 8 column 19"},
      {"list element of the wrong type",
       std::string(kMinimalDaemon) + "[http]\nallowed_origins = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string for key `http.allowed_origins.1` at line 8 column 25"},
      {"date for a string", "locale = 2024-01-02\n" + std::string(kMinimalDaemon),
       "invalid type: datetime `2024-01-02`, expected a string for key `locale` at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = from_toml<DaemonConfig>(c.text);
    // Has to be an ASSERT, since the lines below read error(), which exists only when the read
    // failed. It also ends the whole test, so cases after a failing one do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
    // Text that is valid TOML but does not fit the record has kind data; text that cannot be
    // parsed has kind syntax.
    EXPECT_EQ(result.error().kind, ErrorKind::data);
  }
}

// A caller that must not echo what a key held gets the same text with the
// found value named by its kind only; a text that shows no value is as is.
TEST(TomlRecord, RefusalsWithoutTheFoundValue) {
  struct Case {
    std::string text;
    std::string without_value;
  };
  // Only the value goes: `-7` disappears while its type, the expected type, the key path and the
  // place stay. A length is not treated as a found value, so the `invalid length 0` text is the
  // same in both forms.
  const std::vector<Case> cases = {
      {std::string(kMinimalDaemon) + "[http]\nallowed_origins = [\"a\", 123456]\n",
       "invalid type: integer, expected a string for key `http.allowed_origins.1` at line 8 column 25"},
      {"max_attachments = -7\n" + std::string(kMinimalDaemon),
       "invalid value: integer, expected u64 for key `max_attachments` at line 1 column 19"},
      {"mqtt = \"x\"\n[actor]\nname = \"n\"\n",
       "invalid type: string, expected struct MqttConfig for key `mqtt` at line 1 column 8"},
      {"locale = 2024-01-02\n" + std::string(kMinimalDaemon),
       "invalid type: datetime, expected a string for key `locale` at line 1 column 10"},
      {"mqtt = []\n[actor]\nname = \"n\"\n",
       "invalid length 0, expected struct MqttConfig with 3 elements for key `mqtt` at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = from_toml<DaemonConfig>(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string_without_value(), c.without_value);
  }
}

TEST(TomlRecord, ChannelRefusalsCarryThePathOfKeys) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[channels.discord]\nbot_token = \"x\"\n",
       "missing field `enabled` for key `channels.discord` at line 1 column 1"},
      {"[channels.feishu]\nenabled = true\n",
       "missing field `app_id` for key `channels.feishu` at line 1 column 1"},
      {"[channels]\nkook = 5\n",
       "invalid type: integer `5`, expected struct KookChannel for key `channels.kook` at line 2 column 8"},
      {"channels = \"x\"\n",
       "invalid type: string \"x\", expected struct ChannelsConfig for key `channels` at line 1 column 12"},
      {"[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nsecret = \"s\"\n",
       "missing field `bot_id` for key `channels.wecom.bots.0` at line 3 column 1"},
      {"[channels.email]\nenabled = true\nimap_host = \"h\"\nimap_port = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `channels.email.imap_port` at line 4 column 13"},
      {"[channels.wecom]\nenabled = true\nstream_max_secs = -1\n",
       "invalid value: integer `-1`, expected u64 for key `channels.wecom.stream_max_secs` at line 3 column "
       "19"},
      {"[channels]\nfeishu = [true]\n",
       "invalid length 1, expected struct FeishuChannel with 5 elements for key `channels.feishu` at line 2 "
       "column "
       "10"},
      {"[channels]\nkook = [true, \"t\", \"w\", \"m\", \"extra\"]\n",
       "invalid length 5, expected fewer elements in array for key `channels.kook` at line 2 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = from_toml<TeamFile>(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST(TomlRecord, SyntaxErrorsCarryThePlace) {
  auto result = from_toml<DaemonConfig>("[actor]\nname = \n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::syntax);
  // The position is optional, so it is checked before the next line dereferences it.
  ASSERT_TRUE(result.error().position.has_value());
  EXPECT_EQ(result.error().position->line, 2u);
  // Only the line number is pinned. The column has to be present in the text, but its value is
  // left open.
  EXPECT_NE(result.error().to_string().find(" at line 2 column "), std::string::npos);

  // A table defined twice is a syntax error of the document.
  auto twice = parse_toml("[a]\nx = 1\n[a]\ny = 2\n");
  ASSERT_FALSE(twice.has_value());
  // The place is that of the second `[a]` header, not of the first table or of the key `y`.
  EXPECT_EQ(twice.error().position->line, 3u);
}

TEST(TomlRecord, LegacyNamesReadAndAreWrittenUnderTheCurrentOnes) {
  auto config = from_toml<DaemonConfig>(
      "team_id = \"t1\"\n[device]\nname = \"n\"\nid = \"old\"\n[mqtt]\nbroker_url = \"\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->active_team, "t1");
  EXPECT_EQ(config->actor.id, "old");
  // `team_id` and `[device]` come back as `active_team` and `[actor]`. The id that was read is not
  // written. `[agents]` appears although the input had none, because that member is not optional,
  // and a table with nothing in it still gets its header.
  EXPECT_EQ(to_toml(*config).value(), R"t(active_team = "t1"

[actor]
name = "n"

[mqtt]
broker_url = ""

[agents]
)t");
}

TEST(TomlRecord, PrettyLayoutOfADaemonFile) {
  DaemonConfig config;
  config.actor.name = "keshd (unclaimed)";
  config.agents.pi = PiAgentConfig{.node = "/usr/bin/node"};
  config.active_team = "t1";
  // Zero here and the empty locale below are values that have been set, so both are written. Only
  // an optional without a value is left out.
  config.max_attachments = 0;
  config.http = HttpConfig{};
  config.log = LogConfig{.max_bytes = 4096};
  config.locale = "";
  auto text = to_toml(config);
  ASSERT_TRUE(text.has_value());
  // Plain keys of the root come before the first header, as they would otherwise be read into the
  // table above them. `[agents]` has no header of its own here, since it holds nothing but the
  // `pi` table. Lists of strings take one element per line, with a comma after the last. The
  // `[http]` values are the defaults of HttpConfig, written out in full.
  EXPECT_EQ(*text, R"t(active_team = "t1"
max_attachments = 0
locale = ""

[actor]
name = "keshd (unclaimed)"

[mqtt]
broker_url = ""

[agents.pi]
node = "/usr/bin/node"

[http]
bind = "0.0.0.0:0"
allowed_origins = [
    "http://127.0.0.1:1420",
    "http://localhost:1420",
]
max_sessions_per_token = 32
max_body_bytes = 1048576
default_scopes = [
    "sessions:read",
    "sessions:write",
]

[log]
max_bytes = 4096
)t");
  auto back = from_toml<DaemonConfig>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality can hold because actor.id was left empty: the writer emits no id, so one set here
  // would not come back.
  EXPECT_EQ(*back, config);
}

TEST(TomlRecord, PrettyLayoutOfArraysOfTables) {
  SessionStore empty;
  // With no element there is no `[[bindings]]` header to write, so the empty list is kept as a
  // plain key. The empty permission_modes and the unset default mode leave no trace.
  EXPECT_EQ(to_toml(empty).value(), "bindings = []\n");

  SessionStore store;
  store.bindings = {{"c1", "w1", 4, "a1"}, {"c2", "w2", 0, "a2"}};
  // A parsed table holds its keys in byte order.
  store.permission_modes.insert_or_assign("plain", "default");
  // The colon is not allowed in a bare TOML key, so this key is written in quotes while `plain` is
  // not.
  store.permission_modes.insert_or_assign("s:1", "full_access");
  store.default_permission_mode = "default";
  auto text = to_toml(store);
  ASSERT_TRUE(text.has_value());
  // The default mode is lifted above the bindings for the same reason as any plain key: after
  // `[[bindings]]` it would become part of the last binding.
  EXPECT_EQ(*text, R"t(default_permission_mode = "default"

[[bindings]]
cloud_session_id = "c1"
workspace_id = "w1"
agent_type = 4
acp_session_id = "a1"

[[bindings]]
cloud_session_id = "c2"
workspace_id = "w2"
agent_type = 0
acp_session_id = "a2"

[permission_modes]
plain = "default"
"s:1" = "full_access"
)t");
  EXPECT_EQ(from_toml<SessionStore>(*text).value(), store);

  TeamFile team;
  team.channels.wecom = WeComChannel{.enabled = true, .bots = {WeComBot{.bot_id = "b1"}}};
  // Neither the root nor `channels` has plain keys, so the first header is already the full path
  // `[channels.wecom]`. The bots follow the plain keys of their channel, and the bot's unset
  // fields are written with their defaults, `enabled = true` among them.
  EXPECT_EQ(to_toml(team).value(), R"t([channels.wecom]
enabled = true
bot_id = ""
secret = ""
stream_max_secs = 240
progress_frame_gap_secs = 10
final_max_retries = 3

[[channels.wecom.bots]]
enabled = true
bot_id = "b1"
secret = ""
)t");
}

TEST(TomlRecord, AliasesOfABindingAndTheLegacyListName) {
  auto store = from_toml<SessionStore>(
      "[[bindings]]\nsession_id = \"c\"\nworkspace_id = \"w\"\nagent_type = 4\nacp_session_id = \"a\"\n");
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  // Guards the index on the next line, which would be out of range for an empty list.
  ASSERT_EQ(store->bindings.size(), 1u);
  EXPECT_EQ(store->bindings[0].cloud_session_id, "c");
  EXPECT_NE(to_toml(*store).value().find("cloud_session_id = \"c\""), std::string::npos);

  // Both names fill the same field, and it is the presence of the second key that counts: two
  // empty lists are refused just the same, under the current name.
  auto both = from_toml<SessionStore>("bindings = []\nsessions = []\n");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().to_string(), "duplicate field `bindings`");

  auto missing = from_toml<SessionStore>("[[bindings]]\nworkspace_id = \"w\"\nagent_type = 1\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "missing field `acp_session_id` for key `bindings.0` at line 1 column 1");
}

TEST(TomlRecord, UnsignedValuesTomlCannotHoldRefuseTheWrite) {
  WeComChannel channel{.enabled = true};
  // TOML integers are signed 64-bit here, so the largest u64 that can be written is 2^63 - 1. The
  // next value, 2^63, makes the whole write fail instead of wrapping to a negative number.
  channel.stream_max_secs = 9223372036854775807u;
  EXPECT_TRUE(to_toml(channel).has_value());
  channel.stream_max_secs = 9223372036854775808u;
  auto text = to_toml(channel);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "u64 value was too large");
}

TEST(TomlRecord, EnumerationsByNameAndByNumber) {
  // One enumeration of each kind: ConflictChoice is spelled as a string and AgentType as a number,
  // both when read and when written.
  struct Choice {
    ConflictChoice choice = ConflictChoice::keep_local;
    AgentType agent = AgentType::unknown;

    static constexpr auto describe() {
      using R = Choice;
      return rec::record("Choice", rec::field("choice", &R::choice), rec::field("agent", &R::agent));
    }
  };
  auto read = from_toml<Choice>("choice = \"keepRemote\"\nagent = 4\n");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->choice, ConflictChoice::keep_remote);
  EXPECT_EQ(read->agent, AgentType::pi);
  EXPECT_EQ(to_toml(*read).value(), "choice = \"keepRemote\"\nagent = 4\n");

  // An unknown name is refused with the list of accepted names, placed at the value as usual.
  EXPECT_EQ(from_toml<Choice>("choice = \"x\"\nagent = 4\n").error().to_string(),
            "unknown variant `x`, expected `keepLocal` or `keepRemote` for key `choice` at line 1 column 10");
  // 6 is the first number past the accepted 0 to 5. This text gives the bare number, without the
  // `integer` and backquotes that other integer refusals have.
  EXPECT_EQ(from_toml<Choice>("choice = \"keepLocal\"\nagent = 6\n").error().to_string(),
            "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5 for key `agent` at line 2 column 9");
}

}  // namespace
}  // namespace quorval::records
