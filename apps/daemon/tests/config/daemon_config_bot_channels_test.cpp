// The WeCom, SeaTalk, e-mail and WeChatPad channel records: defaults, the
// bots that resolved_bots yields, and their refusals in TOML and JSON.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "channel_readers.hpp"

namespace keshd::config {
namespace {

using ::testing::HasSubstr;
using testing::read_channels_toml;
using testing::read_record_json;
using ::testing::StartsWith;
using testing::write_channels_toml;

// An input text and the start of the error it must cause.
struct Refusal {
  std::string text;
  std::string message;
};

// Reads each text as one Record and expects an error that begins with the message and also tells
// the position in the text. The ASSERT leaves this helper at the first text that is accepted, but
// the calling test carries on.
template <class Record>
void expect_json_refusals(const std::vector<Refusal>& refusals) {
  for (const Refusal& r : refusals) {
    auto record = read_record_json<Record>(r.text);
    ASSERT_FALSE(record.has_value()) << r.text;
    EXPECT_THAT(record.error(), StartsWith(r.message)) << r.text;
    EXPECT_THAT(record.error(), HasSubstr(" at line ")) << r.text;
  }
}

// Keeps order and duplicates, so comparing the result also checks the order in which the bots are
// resolved.
std::vector<std::string> ids(const std::vector<WeComBot>& bots) {
  std::vector<std::string> out;
  for (const auto& bot : bots)
    out.push_back(bot.bot_id);
  return out;
}

// ---- WeCom -------------------------------------------------------------------

TEST(WeComChannel, ResolvedBots) {
  // Without a bots list, the id and secret on the channel itself make up a single bot.
  WeComChannel single{.enabled = true, .bot_id = "b1", .secret = "s1"};
  const std::vector<WeComBot> one = single.resolved_bots();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (WeComBot{.enabled = true, .bot_id = "b1", .secret = "s1"}));

  // A filled list takes the place of the channel's own credentials: `b1` is still set here but is
  // not among the results. The disabled bot is returned with its flag, so resolving does not
  // filter by `enabled`.
  WeComChannel listed = single;
  listed.bots = {WeComBot{.enabled = false, .bot_id = "x"}, WeComBot{.bot_id = "y"}};
  EXPECT_EQ(ids(listed.resolved_bots()), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(listed.resolved_bots()[0].enabled);

  // An empty id and an empty list give no bots, even on an enabled channel.
  WeComChannel none{.enabled = true};
  EXPECT_TRUE(none.resolved_bots().empty());

  // The id is not trimmed: a single space is not empty and so still yields a bot.
  WeComChannel blank{.enabled = true, .bot_id = " "};
  EXPECT_EQ(ids(blank.resolved_bots()), (std::vector<std::string>{" "}));

  // Two bots with the same id both come through; resolving neither merges nor refuses them.
  WeComChannel twins{.enabled = true, .bots = {WeComBot{.bot_id = "same"}, WeComBot{.bot_id = "same"}}};
  EXPECT_EQ(ids(twins.resolved_bots()), (std::vector<std::string>{"same", "same"}));
}

TEST(WeComChannel, TomlDefaultsAndWriting) {
  // The text says `stream_max_sec`, without the final s. Unknown keys are skipped without an
  // error, so the real setting keeps its default of 240 instead of becoming 1.
  auto channels = read_channels_toml(
      "[channels.wecom]\nenabled = true\nstream_max_sec = 1\n"
      "[[channels.wecom.bots]]\nbot_id = \"b\"\nencoding_aes_key = \"\"\n");
  ASSERT_TRUE(channels.has_value()) << channels.error();
  const WeComChannel& wecom = *channels->wecom;
  EXPECT_EQ(wecom.stream_max_secs, 240u);
  EXPECT_EQ(wecom.progress_frame_gap_secs, 10u);
  EXPECT_EQ(wecom.final_max_retries, 3u);
  ASSERT_EQ(wecom.bots.size(), 1u);
  EXPECT_TRUE(wecom.bots[0].enabled);
  EXPECT_EQ(wecom.bots[0].encoding_aes_key, "");

  // Defaults are written out in full, while optional values that are unset are left out. That is
  // why the channel has no encoding_aes_key line but the bot, where it was given as an empty
  // string, does.
  EXPECT_EQ(write_channels_toml(*channels),
            "[channels.wecom]\n"
            "enabled = true\n"
            "bot_id = \"\"\n"
            "secret = \"\"\n"
            "stream_max_secs = 240\n"
            "progress_frame_gap_secs = 10\n"
            "final_max_retries = 3\n"
            "\n"
            "[[channels.wecom.bots]]\n"
            "enabled = true\n"
            "bot_id = \"b\"\n"
            "secret = \"\"\n"
            "encoding_aes_key = \"\"\n");

  // An empty list is written as an inline `bots = []`, unlike a filled one, which becomes
  // `[[channels.wecom.bots]]` tables.
  ChannelsConfig no_bots;
  no_bots.wecom = WeComChannel{.enabled = false};
  EXPECT_THAT(write_channels_toml(no_bots), HasSubstr("bots = []\n"));
}

TEST(WeComChannel, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Records can also be given as arrays, matched to the fields by position. In the nested case the
  // fifth element is the bots list, and its one bot has a value for `enabled` but none for the
  // required `bot_id`, hence length 1. 4294967296 is 2^32, one more than a u32 can hold.
  const std::vector<Case> toml_cases = {
      {"[channels.wecom]\nbot_id = \"b\"\n", "missing field `enabled`"},
      {"[channels.wecom]\nenabled = true\n[[channels.wecom.bots]]\nsecret = \"s\"\n",
       "missing field `bot_id`"},
      {"[channels.wecom]\nenabled = true\nstream_max_secs = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"[channels.wecom]\nenabled = true\nfinal_max_retries = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[channels]\nwecom = []\n", "invalid length 0, expected struct WeComChannel with 8 elements"},
      {"[channels]\nwecom = [true, \"\", \"\", \"k\", [[true]]]\n",
       "invalid length 1, expected struct WeComBot with 10 elements"},
      {"[channels]\nwecom = 3\n", "invalid type: integer `3`, expected struct WeComChannel"},
  };
  for (const Case& c : toml_cases) {
    auto channels = read_channels_toml(c.text);
    ASSERT_FALSE(channels.has_value()) << c.text;
    EXPECT_THAT(channels.error(), StartsWith(c.message)) << c.text;
    // The closing backtick is left out on purpose, since some errors name a deeper key such as one
    // inside `bots`.
    EXPECT_THAT(channels.error(), HasSubstr("for key `channels.wecom")) << c.text;
  }

  // A default helps only when the key is absent: an explicit null for a string or a list is
  // refused. A repeated key is an error too, so neither value silently wins.
  expect_json_refusals<WeComChannel>({
      {R"({"enabled": true, "secret": null})", "invalid type: null, expected a string"},
      {R"({"enabled": true, "bots": null})", "invalid type: null, expected a sequence"},
      {R"({"enabled": true, "bot_id": "a", "bot_id": "b"})", "duplicate field `bot_id`"},
      {R"({"enabled": true, "final_max_retries": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{}", "missing field `enabled`"},
  });
  // Here null is accepted, because this field is optional and null means unset.
  auto unset_key = read_record_json<WeComChannel>(R"({"enabled": true, "encoding_aes_key": null})");
  ASSERT_TRUE(unset_key.has_value()) << unset_key.error();
  EXPECT_FALSE(unset_key->encoding_aes_key.has_value());
}

// 18446744073709551615 is 2^64 - 1, which fits the u64 field, but TOML integers are signed 64-bit.
// The value can therefore arrive by JSON and then fail on writing. write_channels_toml returns the
// writer's error as text, which is what the last check searches.
TEST(WeComChannel, SecondsBeyondTomlIntegersCannotBeWritten) {
  auto read = read_record_json<WeComChannel>(R"({"enabled": true, "stream_max_secs": 18446744073709551615})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->stream_max_secs, std::numeric_limits<std::uint64_t>::max());
  ChannelsConfig channels;
  channels.wecom = *read;
  EXPECT_THAT(write_channels_toml(channels), HasSubstr("u64 value was too large"));
}

// ---- SeaTalk -----------------------------------------------------------------

TEST(SeaTalkChannel, ResolvedBotsKeepAdmissionSettingsOnTheChannel) {
  SeaTalkChannel single{.enabled = true, .app_id = "A1", .app_secret = "s", .system_prompt = "be brief"};
  // Set on the channel after construction. The bot compared below carries the credentials and the
  // prompt, but has no sign of this list.
  single.allow_from = {"*"};
  const auto one = single.resolved_bots();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0],
            (SeaTalkBot{.enabled = true, .app_id = "A1", .app_secret = "s", .system_prompt = "be brief"}));

  // Listed bots inherit nothing from the channel: its prompt `be brief` and its secret `s` appear
  // in neither result. A bot without a secret gets an empty one.
  SeaTalkChannel listed = single;
  listed.bots = {SeaTalkBot{.enabled = false, .app_id = "B1"}, SeaTalkBot{.app_id = "B2", .model = "m"}};
  const auto two = listed.resolved_bots();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].app_id, "B1");
  EXPECT_FALSE(two[0].enabled);
  EXPECT_FALSE(two[0].system_prompt.has_value());
  EXPECT_EQ(two[1].app_secret, "");

  // As with WeCom, an empty id gives no bot, while a single space counts as an id.
  EXPECT_TRUE((SeaTalkChannel{.enabled = true}).resolved_bots().empty());
  EXPECT_EQ((SeaTalkChannel{.enabled = true, .app_id = " "}).resolved_bots().at(0).app_id, " ");
}

TEST(SeaTalkChannel, DefaultsAreReadAndWrittenOut) {
  // `allowFrom` is not the key's spelling, so it is skipped as unknown and the list stays empty.
  auto channels = read_channels_toml("[channels.seatalk]\nenabled = true\nallowFrom = [\"x\"]\n");
  ASSERT_TRUE(channels.has_value()) << channels.error();
  const SeaTalkChannel& seatalk = *channels->seatalk;
  EXPECT_EQ(seatalk.mode, "websocket");
  EXPECT_EQ(seatalk.dm_policy, "open");
  EXPECT_EQ(seatalk.group_policy, "open");
  EXPECT_TRUE(seatalk.allow_from.empty());
  EXPECT_FALSE(seatalk.system_prompt.has_value());
  // The unset system_prompt has no line in the output, while empty strings and lists are written.
  EXPECT_EQ(write_channels_toml(*channels),
            "[channels.seatalk]\n"
            "enabled = true\n"
            "app_id = \"\"\n"
            "app_secret = \"\"\n"
            "mode = \"websocket\"\n"
            "dm_policy = \"open\"\n"
            "allow_from = []\n"
            "group_policy = \"open\"\n"
            "group_allow_from = []\n"
            "bots = []\n");

  // Mode and policy are plain strings to the reader: no set of allowed values is enforced, and
  // `Open` keeps its capital letter, so code that compares with `open` sees a different value.
  auto custom =
      read_channels_toml("[channels.seatalk]\nenabled = true\nmode = \"webhook\"\ndm_policy = \"Open\"\n");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->seatalk->mode, "webhook");
  EXPECT_EQ(custom->seatalk->dm_policy, "Open");
}

TEST(SeaTalkChannel, Refusals) {
  // The bare `[[channels.seatalk.bots]]` header already adds one bot with no keys, and reading it
  // stops at the required `app_id`.
  auto no_app_id = read_channels_toml("[channels.seatalk]\nenabled = true\n[[channels.seatalk.bots]]\n");
  ASSERT_FALSE(no_app_id.has_value());
  EXPECT_THAT(no_app_id.error(), StartsWith("missing field `app_id`"));

  // An empty array holds no value for the first required field, so it fails at length 0.
  auto positional = read_channels_toml("[channels]\nseatalk = []\n");
  ASSERT_FALSE(positional.has_value());
  EXPECT_THAT(positional.error(),
              StartsWith("invalid length 0, expected struct SeaTalkChannel with 10 elements"));

  // The same rules as for WeCom: null is no substitute for leaving a key out, a key may appear
  // once, and a bot given as an array needs its id as the second element.
  expect_json_refusals<SeaTalkChannel>({
      {"{}", "missing field `enabled`"},
      {R"({"enabled": true, "app_id": null})", "invalid type: null, expected a string"},
      {R"({"enabled": true, "allow_from": null})", "invalid type: null, expected a sequence"},
      {R"({"enabled": true, "bots": null})", "invalid type: null, expected a sequence"},
      {R"({"enabled": true, "mode": "a", "mode": "b"})", "duplicate field `mode`"},
      {R"({"enabled": true, "bots": [[true]]})",
       "invalid length 1, expected struct SeaTalkBot with 6 elements"},
  });
  // An optional prompt may be null, which reads as not set.
  auto null_prompt = read_record_json<SeaTalkChannel>(R"({"enabled": true, "system_prompt": null})");
  ASSERT_TRUE(null_prompt.has_value()) << null_prompt.error();
  EXPECT_FALSE(null_prompt->system_prompt.has_value());
}

// ---- e-mail --------------------------------------------------------------------

const std::string kEmailTable =
    "[channels.email]\nenabled = true\nimap_host = \"imap.example\"\nimap_port = 993\nimap_user = \"in\"\n"
    "smtp_host = \"smtp.example\"\nsmtp_port = 465\nsmtp_user = \"out\"\n";

// The table has no passwords, and they read as empty strings instead of being refused. Writing
// gives ten keys although the record has 12 elements, because optional ones that are unset are
// left out.
TEST(EmailChannel, ReadsWithoutPasswordsAndWritesTheTenKeys) {
  auto channels = read_channels_toml(kEmailTable);
  ASSERT_TRUE(channels.has_value()) << channels.error();
  const EmailChannel& email = *channels->email;
  EXPECT_EQ(email.imap_port, 993);
  EXPECT_EQ(email.smtp_port, 465);
  EXPECT_EQ(email.imap_pass, "");
  EXPECT_TRUE(email.allowed_senders.empty());
  EXPECT_EQ(write_channels_toml(*channels),
            "[channels.email]\n"
            "enabled = true\n"
            "imap_host = \"imap.example\"\n"
            "imap_port = 993\n"
            "imap_user = \"in\"\n"
            "imap_pass = \"\"\n"
            "smtp_host = \"smtp.example\"\n"
            "smtp_port = 465\n"
            "smtp_user = \"out\"\n"
            "smtp_pass = \"\"\n"
            "allowed_senders = []\n");
}

TEST(EmailChannel, RequiredKeysAreReportedInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  // When several keys are missing, the first in the record's own order is reported: the third text
  // lacks both `imap_port` and `smtp_host`, and `imap_port` is named. For arrays, the length in
  // the message is the position of the first required field without a value. Four elements are
  // given in the last case, the fifth field `imap_pass` has a default, and so `smtp_host` at index
  // 5 is what fails.
  const std::vector<Case> cases = {
      {"[channels.email]\n", "missing field `enabled`"},
      {"[channels.email]\nenabled = true\n", "missing field `imap_host`"},
      {"[channels.email]\nenabled = true\nimap_host = \"h\"\nimap_user = \"u\"\nsmtp_port = 1\nsmtp_user = "
       "\"u\"\n",
       "missing field `imap_port`"},
      {"[channels.email]\nenabled = true\nimap_host = \"h\"\nimap_port = 1\nimap_user = \"u\"\nsmtp_host = "
       "\"h\"\n"
       "smtp_port = 1\n",
       "missing field `smtp_user`"},
      {"[channels]\nemail = []\n", "invalid length 0, expected struct EmailChannel with 12 elements"},
      {"[channels]\nemail = [true]\n", "invalid length 1, expected struct EmailChannel with 12 elements"},
      {"[channels]\nemail = [true, \"h\", 1, \"u\"]\n",
       "invalid length 5, expected struct EmailChannel with 12 elements"},
  };
  for (const Case& c : cases) {
    auto channels = read_channels_toml(c.text);
    ASSERT_FALSE(channels.has_value()) << c.text;
    EXPECT_THAT(channels.error(), StartsWith(c.message)) << c.text;
  }
}

TEST(EmailChannel, PortsAreSixteenBitIntegers) {
  // Both ends of the 16-bit range are accepted, including 0.
  for (const char* port : {"0", "65535"}) {
    std::string text = kEmailTable;
    // `993` occurs once in the table, as the IMAP port, so this swaps that value and leaves the
    // rest valid.
    text.replace(text.find("993"), 3, port);
    auto read = read_channels_toml(text);
    ASSERT_TRUE(read.has_value()) << port << ": " << read.error();
  }
  // 65536 is the first value past the range. Out-of-range numbers are refused, not wrapped, and
  // the error names both the value and its key.
  for (const char* port : {"65536", "-1", "70000"}) {
    std::string text = kEmailTable;
    text.replace(text.find("993"), 3, port);
    auto read = read_channels_toml(text);
    ASSERT_FALSE(read.has_value()) << port;
    EXPECT_THAT(read.error(), StartsWith(std::string("invalid value: integer `") + port + "`, expected u16"));
    EXPECT_THAT(read.error(), HasSubstr("for key `channels.email.imap_port`"));
  }

  // Has neither braces nor an imap_port, so each case below closes the object itself and can
  // supply a bad port or a good one.
  const std::string json_base =
      R"("enabled": true, "imap_host": "h", "imap_user": "u", "smtp_host": "h", "smtp_port": 25, "smtp_user": "u")";
  // A port in quotes is not converted to a number. The later cases give a valid port so that
  // reading gets as far as the field under test.
  expect_json_refusals<EmailChannel>({
      {"{" + json_base + R"(, "imap_port": "993"})", "invalid type: string \"993\", expected u16"},
      {"{" + json_base + R"(, "imap_port": 70000})", "invalid value: integer `70000`, expected u16"},
      {"{" + json_base + R"(, "imap_port": 1, "allowed_senders": null})",
       "invalid type: null, expected a sequence"},
      {"{" + json_base + R"(, "imap_port": 1, "smtp_pass": "a", "smtp_pass": "b"})",
       "duplicate field `smtp_pass`"},
  });
  // The optional model takes null as unset, unlike the lists and strings with defaults above.
  auto null_model = read_record_json<EmailChannel>("{" + json_base + R"(, "imap_port": 1, "model": null})");
  ASSERT_TRUE(null_model.has_value()) << null_model.error();
  EXPECT_FALSE(null_model->model.has_value());
}

// ---- WeChatPad -------------------------------------------------------------------

TEST(WeChatPadChannel, DefaultsAndWriting) {
  auto channels = read_channels_toml("[channels.wechatpad]\nenabled = true\n");
  ASSERT_TRUE(channels.has_value()) << channels.error();
  // Comparing with a record built in C++ shows that the defaults from reading match those of the
  // type itself.
  EXPECT_EQ(*channels->wechatpad, (WeChatPadChannel{.enabled = true}));
  // Both policies start as `allowlist` with empty lists, whereas SeaTalk starts as `open`.
  EXPECT_EQ(channels->wechatpad->dm_policy, "allowlist");
  EXPECT_EQ(channels->wechatpad->group_policy, "allowlist");
  EXPECT_EQ(write_channels_toml(*channels),
            "[channels.wechatpad]\n"
            "enabled = true\n"
            "server_url = \"\"\n"
            "callback_port = 0\n"
            "account_wxid = \"\"\n"
            "dm_policy = \"allowlist\"\n"
            "allow_from = []\n"
            "group_policy = \"allowlist\"\n"
            "group_allow_from = []\n");

  // Zero is a value like any other: once login_at is set it is written, and just the unset state
  // leaves the line out.
  channels->wechatpad->login_at = 0;
  EXPECT_THAT(write_channels_toml(*channels), HasSubstr("login_at = 0\n"));
}

TEST(WeChatPadChannel, Refusals) {
  // callback_port has the same 16-bit range as the mail ports; 65535 is accepted below as its
  // upper end.
  for (const char* port : {"65536", "-1"}) {
    auto read = read_channels_toml(std::string("[channels.wechatpad]\nenabled = true\ncallback_port = ") +
                                   port + "\n");
    ASSERT_FALSE(read.has_value()) << port;
    EXPECT_THAT(read.error(), StartsWith("invalid value: integer"));
  }
  auto accepted = read_channels_toml("[channels.wechatpad]\nenabled = true\ncallback_port = 65535\n");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->wechatpad->callback_port, 65535);

  // `[]` is read as a record given by position and fails for want of `enabled`, while `true` is
  // neither an object nor an array and is refused by type. A text in login_at is refused as well,
  // as it needs a signed 64-bit integer.
  expect_json_refusals<WeChatPadChannel>({
      {"{}", "missing field `enabled`"},
      {"[]", "invalid length 0, expected struct WeChatPadChannel with 11 elements"},
      {R"({"enabled": true, "dm_policy": null})", "invalid type: null, expected a string"},
      {R"({"enabled": true, "login_at": "now"})", "invalid type: string \"now\", expected i64"},
      {"true", "invalid type: boolean `true`, expected struct WeChatPadChannel"},
  });
  // A null login_at reads as never set, which differs from the 0 written earlier.
  auto null_login = read_record_json<WeChatPadChannel>(R"({"enabled": true, "login_at": null})");
  ASSERT_TRUE(null_login.has_value()) << null_login.error();
  EXPECT_FALSE(null_login->login_at.has_value());
}

}  // namespace
}  // namespace keshd::config
