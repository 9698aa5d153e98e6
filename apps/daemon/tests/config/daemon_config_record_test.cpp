// daemon.toml read into DaemonConfig and written back: required tables,
// legacy key names, unknown keys, the http table's defaults and durations,
// and the refusals with the reader's texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads TOML text into DaemonConfig and writes it back in memory, without touching files. Most
// tests go through read_ok and write_ok, which report a failure and let the test carry on; the
// refusal tests call the reader directly and look for fragments of its error. Together they fix
// which keys are required, which old names are still accepted, what is dropped on a save and the
// exact layout of the output. Since this text ends inside [mqtt], tests put top-level keys before
// it and further tables, or more mqtt keys, after it.
const std::string kMinimal =
    "[actor]\n"
    "name = \"n\"\n"
    "[mqtt]\n"
    "broker_url = \"\"\n";

// ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
// with EXPECT and a default config is returned. The checks that follow in the caller then run on
// that default and may fail as well; the first failure is the one to look at.
DaemonConfig read_ok(const std::string& text) {
  auto config = from_toml_text(text);
  EXPECT_TRUE(config.has_value()) << config.error();
  return config.value_or(DaemonConfig{});
}

// A failed write yields empty text, on which a caller's Not(HasSubstr(...)) checks would pass. The
// EXPECT here is what keeps such a test from succeeding.
std::string write_ok(const DaemonConfig& config) {
  auto text = to_toml_text(config);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

TEST(DaemonConfigRecord, MinimalFileLeavesEverythingElseAtItsDefault) {
  const DaemonConfig config = read_ok(kMinimal);
  EXPECT_EQ(config.actor.name, "n");
  EXPECT_EQ(config.actor.id, "");
  EXPECT_EQ(config.mqtt.broker_url, "");
  EXPECT_FALSE(config.mqtt.username || config.mqtt.password);
  EXPECT_FALSE(config.agents.pi.has_value());
  // These test whether the optionals are set, not their values; a max_attachments of 0 would count
  // as set.
  EXPECT_FALSE(config.active_team || config.idle_runtime_timeout_secs || config.max_attachments);
  // Without an [http] table, http stays unset and is not filled with defaults. An empty [http]
  // table is a different case, covered further down.
  EXPECT_FALSE(config.http || config.log || config.locale || config.app_scheme || config.update);
  EXPECT_EQ(config.channels, ChannelsConfig{});
  EXPECT_TRUE(config.team_share.auto_sync);
}

TEST(DaemonConfigRecord, RefusesWithTheReadersTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> message_parts;
  };
  // "invalid type" means the wrong kind of value, "invalid value" the right kind out of range or
  // unreadable: 1.5 for a count is the former, -1 the latter. 4294967296 is 2^32, one more than a
  // u32 holds. An old key beside its current name is a duplicate, not an override. The empty actor
  // array reports length 1, not 0, because the first value, the id, may be left out and the reader
  // fails at the second, the name. The empty mqtt array already fails at its first.
  const std::vector<Case> cases = {
      {"no mqtt table", "[actor]\nname = \"n\"\n", {"missing field `mqtt`"}},
      {"actor without name",
       "[actor]\nid = \"x\"\n[mqtt]\nbroker_url = \"\"\n",
       {"missing field `name`", "for key `actor`"}},
      {"mqtt without broker_url",
       "[actor]\nname = \"n\"\n[mqtt]\nusername = \"u\"\n",
       {"missing field `broker_url`", "for key `mqtt`"}},
      {"key and its legacy name",
       "active_team = \"a\"\nteam_id = \"b\"\n" + kMinimal,
       {"duplicate field `active_team`"}},
      {"actor and device", kMinimal + "[device]\nname = \"d\"\n", {"duplicate field `actor`"}},
      {"negative count",
       "max_attachments = -1\n" + kMinimal,
       {"invalid value: integer `-1`, expected u64", "for key `max_attachments`", "at line 1"}},
      {"fraction for seconds",
       "idle_runtime_timeout_secs = 1.5\n" + kMinimal,
       {"invalid type: floating point `1.5`, expected u64", "for key `idle_runtime_timeout_secs`"}},
      {"text for a table",
       "mqtt = \"x\"\n[actor]\nname = \"n\"\n",
       {"invalid type: string \"x\", expected struct MqttConfig", "for key `mqtt`"}},
      {"short positional mqtt",
       "mqtt = []\n[actor]\nname = \"n\"\n",
       {"invalid length 0, expected struct MqttConfig with 3 elements"}},
      {"short positional actor",
       "actor = []\n[mqtt]\nbroker_url = \"\"\n",
       {"invalid length 1, expected struct ActorConfig with 2 elements"}},
      {"keep beyond u32",
       kMinimal + "[log]\nkeep = 4294967296\n",
       {"invalid value: integer `4294967296`, expected u32", "for key `log.keep`"}},
      {"update.auto as text",
       kMinimal + "[update]\nauto = \"no\"\n",
       {"invalid type: string \"no\", expected a boolean", "for key `update.auto`"}},
      {"not TOML", "[actor\n", {"line 1"}},
      // http table
      {"duration as a number",
       kMinimal + "[http]\nheartbeat_interval = 15\n",
       {"invalid type: integer `15`, expected a duration", "for key `http.heartbeat_interval`"}},
      {"empty duration",
       kMinimal + "[http]\nsession_idle_ttl = \"\"\n",
       {"invalid value: string \"\", expected a duration", "for key `http.session_idle_ttl`"}},
      {"duration without unit",
       kMinimal + "[http]\nsession_idle_ttl = \"30\"\n",
       {"invalid value: string \"30\", expected a duration"}},
      {"negative body limit",
       kMinimal + "[http]\nmax_body_bytes = -1\n",
       {"invalid value: integer `-1`, expected u64", "for key `http.max_body_bytes`"}},
      {"rate beyond u32",
       kMinimal + "[http]\nrate_limit_rps = 4294967296\n",
       {"invalid value: integer `4294967296`, expected u32", "for key `http.rate_limit_rps`"}},
      {"http as text", "http = \"x\"\n" + kMinimal, {"expected struct HttpConfig"}},
      {"origins as text",
       kMinimal + "[http]\nallowed_origins = \"*\"\n",
       {"invalid type: string \"*\", expected a sequence"}},
  };
  for (const Case& c : cases) {
    auto config = from_toml_text(c.text);
    ASSERT_FALSE(config.has_value()) << c.name;
    // Each fragment is looked for on its own, so the order and the wording between them are not
    // fixed here.
    for (const std::string& part : c.message_parts) {
      EXPECT_THAT(config.error(), HasSubstr(part)) << c.name;
    }
  }
}

TEST(DaemonConfigRecord, TheWholeRecordHasElevenPositionalValues) {
  // A TOML document is always a table at its root, so the array has to be built as a value and
  // passed in directly. The count in the message changes whenever a field is added to or removed
  // from the record. The eleven are the fields checked in the minimal-file test, leaving out
  // channels and team_share.
  auto config = quorval::records::from_toml_value<DaemonConfig>(
      quorval::records::TomlValue(quorval::records::TomlArray{}));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "invalid length 0, expected struct DaemonConfig with 11 elements");
}

TEST(DaemonConfigRecord, LegacyNamesAreReadAndWrittenUnderTheCurrentOnes) {
  DaemonConfig config = read_ok(
      "team_id = \"t1\"\n"
      "[device]\n"
      "id = \"old-id\"\n"
      "name = \"laptop\"\n"
      "[mqtt]\n"
      "broker_url = \"mqtt://b\"\n");
  EXPECT_EQ(config.active_team, "t1");
  EXPECT_EQ(config.actor.id, "old-id");
  EXPECT_EQ(config.actor.name, "laptop");

  // The old names are replaced: team_id comes out as active_team and [device] as [actor]. The id
  // was read but is not written, so it is gone after a save. [agents] appears even when it has
  // nothing in it.
  EXPECT_EQ(write_ok(config),
            "active_team = \"t1\"\n"
            "\n"
            "[actor]\n"
            "name = \"laptop\"\n"
            "\n"
            "[mqtt]\n"
            "broker_url = \"mqtt://b\"\n"
            "\n"
            "[agents]\n");
}

TEST(DaemonConfigRecord, UnknownKeysAreSkippedAndDroppedOnSave) {
  const DaemonConfig config = read_ok(
      "surprise = 1\n"
      "[actor]\nname = \"n\"\n"
      "[mqtt]\nbroker_url = \"\"\ntimeout = 5\n"
      "[http]\ntimeout = \"5s\"\n"
      "[agents.pi]\nnode = \"/opt/node\"\nextra = true\n");
  const std::string written = write_ok(config);
  EXPECT_THAT(written, Not(HasSubstr("surprise")));
  // The needle would also match idle_runtime_timeout_secs; the check works because that key is not
  // set here and so is not written.
  EXPECT_THAT(written, Not(HasSubstr("timeout")));
  EXPECT_THAT(written, Not(HasSubstr("extra")));
  EXPECT_THAT(written, HasSubstr("[agents.pi]\nnode = \"/opt/node\"\n"));
}

TEST(DaemonConfigRecord, KeepsValuesAsWrittenWithoutChecks) {
  // Zero, empty text, an empty list and a one-minute interval are each kept as given; the reader
  // checks type and range, not whether a value makes sense.
  const DaemonConfig config = read_ok(
      "max_attachments = 0\n"
      "locale = \"\"\n" +
      kMinimal +
      "[log]\nkeep = 40\n"
      "[update]\ncheck_interval_minutes = 1\nauto = false\n"
      "[http]\nbind = \"localhost:8080\"\ndefault_scopes = []\n");
  EXPECT_EQ(config.max_attachments, 0u);
  EXPECT_EQ(config.locale, "");  // set, though empty
  EXPECT_EQ(config.log->keep, 40u);
  EXPECT_EQ(config.update->check_interval_minutes, 1u);
  // The member is called `automatic` because `auto` is a C++ keyword; the key in the file is still
  // `auto`.
  EXPECT_EQ(config.update->automatic, false);
  EXPECT_EQ(config.http->bind, "localhost:8080");
  EXPECT_TRUE(config.http->default_scopes.empty());

  const std::string written = write_ok(config);
  EXPECT_THAT(written, HasSubstr("locale = \"\"\n"));
  EXPECT_THAT(written, HasSubstr("default_scopes = []\n"));
  // The input has check_interval_minutes first, so this also shows that the writer uses its own
  // key order.
  EXPECT_THAT(written, HasSubstr("[update]\nauto = false\ncheck_interval_minutes = 1\n"));
}

TEST(DaemonConfigRecord, ALoadedFileSavesTheSameSettings) {
  // The password and username lines follow kMinimal directly and so belong to its [mqtt] table.
  const std::string text =
      "active_team = \"team-1\"\n"
      "app_scheme = \"quorval-dev\"\n"
      "idle_runtime_timeout_secs = 600\n"
      "locale = \"zh-CN\"\n"
      "max_attachments = 4\n" +
      kMinimal +
      "password = \"p\"\n"
      "username = \"u\"\n"
      "[agents.pi]\nbinary = \"b\"\npackage_root = \"/p\"\nsandbox = \"on\"\nsession_host = \"rpc\"\n"
      "[http]\nsession_idle_ttl = \"90m\"\nport_file = \"rel/port\"\nmax_event_backlog = 7\n"
      "[log]\nmax_bytes = 4096\n"
      "[update]\nauto = true\n";
  const DaemonConfig first = read_ok(text);
  const DaemonConfig second = read_ok(write_ok(first));
  // The settings must match, not the text: "90m" is written back as "1h 30m", and both read as
  // 5400 seconds.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second.http->session_idle_ttl, Duration::from_seconds(5400));
  EXPECT_EQ(second.http->port_file, "rel/port");
  EXPECT_EQ(second.agents.pi->session_host, "rpc");
}

TEST(DaemonConfigRecord, HttpTableTakesItsDefaultsKeyByKey) {
  // The bare header is enough to make http set, with every key at its default.
  const DaemonConfig empty_table = read_ok(kMinimal + "[http]\n");
  ASSERT_TRUE(empty_table.http.has_value());
  EXPECT_EQ(*empty_table.http, HttpConfig::default_config());

  // Changing one of these defaults changes the behaviour of existing files that leave the key out,
  // since missing keys are filled in on reading.
  const HttpConfig defaults = HttpConfig::default_config();
  EXPECT_EQ(defaults.bind, "127.0.0.1:0");
  EXPECT_EQ(defaults.allowed_origins.size(), 8u);
  EXPECT_EQ(defaults.allowed_origins.front(), "http://127.0.0.1:1420");
  EXPECT_EQ(defaults.allowed_origins.back(), "https://asset.localhost");
  EXPECT_EQ(defaults.session_idle_ttl, Duration::from_seconds(1800));
  EXPECT_EQ(defaults.heartbeat_interval, Duration::from_seconds(15));
  EXPECT_EQ(defaults.max_sessions_per_token, 32u);
  EXPECT_EQ(defaults.max_event_backlog, 1024u);
  EXPECT_EQ(defaults.rate_limit_rps, 20u);
  EXPECT_EQ(defaults.rate_limit_burst, 60u);
  EXPECT_EQ(defaults.max_sse_per_token, 8u);
  EXPECT_EQ(defaults.max_body_bytes, 1'048'576u);
  EXPECT_EQ(defaults.ai_max_body_bytes, 33'554'432u);
  EXPECT_EQ(defaults.ai_rate_limit_rps, 200u);
  EXPECT_EQ(defaults.ai_rate_limit_burst, 400u);
  EXPECT_FALSE(defaults.token_file || defaults.port_file || defaults.cloud_token_socket);
  EXPECT_EQ(defaults.default_scopes,
            (std::vector<std::string>{"sessions:read", "sessions:write", "events:read", "workspace:read"}));

  // A shortened positional table keeps the defaults of the members it leaves out.
  const DaemonConfig positional = read_ok("http = [\"10.0.0.1:9000\", []]\n" + kMinimal);
  EXPECT_EQ(positional.http->bind, "10.0.0.1:9000");
  EXPECT_TRUE(positional.http->allowed_origins.empty());
  EXPECT_EQ(positional.http->max_body_bytes, 1'048'576u);
}

TEST(DaemonConfigRecord, DurationsReadFromTextAndWriteInTheirShortForm) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Different spellings of one length come out alike: 0.25m is 15 seconds, and 90m is 5400
  // seconds, written as "1h 30m". Capital M means months and small m minutes. "0" is accepted
  // without a unit, unlike the "30" refused above.
  const std::vector<Case> cases = {
      {"15s", "15s"},       {"15 s", "15s"},   {"15sec", "15s"}, {"0.25m", "15s"},
      {"1h 30m", "1h 30m"}, {"90m", "1h 30m"}, {"0", "0s"},      {"1M", "1month"},
  };
  for (const Case& c : cases) {
    const DaemonConfig config = read_ok(kMinimal + "[http]\nsession_idle_ttl = \"" + c.text + "\"\n");
    EXPECT_THAT(write_ok(config), HasSubstr("session_idle_ttl = \"" + c.written + "\"\n")) << c.text;
  }
}

TEST(DaemonConfigRecord, HttpTableIsWrittenInFullExceptUnsetPaths) {
  DaemonConfig config = read_ok(kMinimal);
  config.http = HttpConfig::default_config();
  config.http->allowed_origins = {"http://a"};
  config.http->token_file = "/t";
  // Defaults are written out too, so a saved file keeps today's values even if the defaults change
  // later. Among the three optional paths, port_file and cloud_token_socket are unset and get no
  // line. The single origin stays on one line, while the four scopes are spread over several with
  // a trailing comma.
  EXPECT_EQ(write_ok(config),
            "[actor]\n"
            "name = \"n\"\n"
            "\n"
            "[mqtt]\n"
            "broker_url = \"\"\n"
            "\n"
            "[agents]\n"
            "\n"
            "[http]\n"
            "bind = \"127.0.0.1:0\"\n"
            "allowed_origins = [\"http://a\"]\n"
            "session_idle_ttl = \"30m\"\n"
            "heartbeat_interval = \"15s\"\n"
            "max_sessions_per_token = 32\n"
            "max_event_backlog = 1024\n"
            "rate_limit_rps = 20\n"
            "rate_limit_burst = 60\n"
            "max_sse_per_token = 8\n"
            "max_body_bytes = 1048576\n"
            "ai_max_body_bytes = 33554432\n"
            "ai_rate_limit_rps = 200\n"
            "ai_rate_limit_burst = 400\n"
            "token_file = \"/t\"\n"
            "default_scopes = [\n"
            "    \"sessions:read\",\n"
            "    \"sessions:write\",\n"
            "    \"events:read\",\n"
            "    \"workspace:read\",\n"
            "]\n");
}

TEST(DaemonConfigRecord, ACloneSharesNothingWithItsSource) {
  DaemonConfig source = read_ok(kMinimal);
  source.channels.wecom = WeComChannel{};
  source.channels.wecom->bots = {WeComBot{.bot_id = "w1"}, WeComBot{.bot_id = "w2"}};
  source.channels.seatalk = SeaTalkChannel{};
  source.channels.seatalk->bots = {SeaTalkBot{.app_id = "s1"}};
  source.http = HttpConfig::default_config();

  const DaemonConfig copy = source.clone();
  // The source is changed after the copy is taken, so a bot list or origin list shared between the
  // two would show up as empty in the copy.
  source.channels.wecom->bots.clear();
  source.channels.seatalk->bots.clear();
  source.http->allowed_origins.clear();

  // Has to be an ASSERT: the next line indexes element 1, which would be out of bounds if the list
  // were shorter.
  ASSERT_EQ(copy.channels.wecom->bots.size(), 2u);
  EXPECT_EQ(copy.channels.wecom->bots[1].bot_id, "w2");
  ASSERT_EQ(copy.channels.seatalk->bots.size(), 1u);
  EXPECT_EQ(copy.http->allowed_origins.size(), 8u);
}

TEST(DaemonConfigRecord, ChannelsAndTeamShareNeverReachDaemonToml) {
  // Both tables are skipped on reading, so channels stay empty and auto_sync keeps its default of
  // true despite the false in the text.
  DaemonConfig config =
      read_ok(kMinimal + "[channels.discord]\nenabled = true\n[team_share]\nauto_sync = false\n");
  EXPECT_FALSE(config.channels.discord.has_value());
  EXPECT_TRUE(config.team_share.auto_sync);

  // Now the values are set in memory, which tests the writer on its own: it must leave them out
  // even when they differ from the defaults.
  config.channels.kook = KookChannel{.enabled = true, .bot_token = "k"};
  config.team_share.auto_sync = false;
  const std::string written = write_ok(config);
  EXPECT_THAT(written, Not(HasSubstr("channels")));
  EXPECT_THAT(written, Not(HasSubstr("team_share")));
}

}  // namespace
}  // namespace keshd::config
