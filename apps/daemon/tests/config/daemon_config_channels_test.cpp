// The channels table of team.toml and the Discord, KOOK, Feishu and WeChat
// records, read from TOML and from a channel save's JSON text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_readers.hpp"

namespace keshd::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_channels_toml;
using testing::read_record_json;
using ::testing::StartsWith;
using testing::write_channels_toml;

// Feeds short TOML texts to read_channels_toml and JSON texts to read_record_json, then checks
// either the value that comes back or the start of the error text. TOML is read as a whole team
// file, so its errors carry a key path; JSON is read as one channel record, so its errors carry a
// line and column. write_channels_toml covers the way back, where key order and the difference
// between unset and empty text show. Each test builds its own input and shares nothing with the
// others.
TEST(ChannelsConfig, AbsentOrEmptyTableMeansNothingConfigured) {
  for (const char* text : {"", "[channels]\n", "local_agent = \"pi\"\n"}) {
    auto channels = read_channels_toml(text);
    ASSERT_TRUE(channels.has_value()) << channels.error();
    EXPECT_EQ(*channels, ChannelsConfig{}) << text;
  }
}

TEST(ChannelsConfig, TomlRefusalsNameTheKeyPath) {
  struct Case {
    std::string text;
    std::string message;
    std::string key_path;
  };
  // An array stands for a record given by position, which is why `[]` and `[true]` are refused by
  // length rather than by type. The length named is the number of elements found: `[true]`
  // supplies `enabled` but not the second required value, giving "invalid length 1". When several
  // required fields are missing, as in the bare feishu table, `enabled` is the one reported.
  const std::vector<Case> cases = {
      {"[channels.discord]\nbot_token = \"t\"\n", "missing field `enabled`", "channels.discord"},
      {"[channels.feishu]\nenabled = true\n", "missing field `app_id`", "channels.feishu"},
      {"[channels.feishu]\napp_id = \"a\"\n", "missing field `enabled`", "channels.feishu"},
      {"[channels.feishu]\n", "missing field `enabled`", "channels.feishu"},
      {"[channels.wechat]\nenabled = true\n", "missing field `ilink_account`", "channels.wechat"},
      {"[channels.discord]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean",
       "channels.discord.enabled"},
      {"[channels]\ndiscord = \"x\"\n", "invalid type: string \"x\", expected struct DiscordChannel",
       "channels.discord"},
      {"channels = 1\n", "invalid type: integer `1`, expected struct ChannelsConfig", "channels"},
      {"[channels]\ndiscord = []\n", "invalid length 0, expected struct DiscordChannel with 5 elements",
       "channels.discord"},
      {"[channels]\nkook = []\n", "invalid length 0, expected struct KookChannel with 4 elements",
       "channels.kook"},
      {"[channels]\nfeishu = [true]\n", "invalid length 1, expected struct FeishuChannel with 5 elements",
       "channels.feishu"},
      {"[channels]\nwechat = [true]\n", "invalid length 1, expected struct WeChatChannel with 5 elements",
       "channels.wechat"},
      {"[channels]\nkook = [true, \"t\", \"w\", \"m\", \"extra\"]\n", "invalid length 5", "channels.kook"},
  };
  for (const Case& c : cases) {
    auto channels = read_channels_toml(c.text);
    ASSERT_FALSE(channels.has_value()) << c.text;
    EXPECT_THAT(channels.error(), StartsWith(c.message)) << c.text;
    // The closing backtick pins the whole path: "channels.discord`" does not match an error raised
    // deeper, at "channels.discord.enabled`".
    EXPECT_THAT(channels.error(), HasSubstr("for key `" + c.key_path + "`")) << c.text;
  }
}

TEST(ChannelsConfig, AbsentSecretsReadAsEmptyText) {
  auto channels = read_channels_toml(
      "[channels.kook]\nenabled = true\n"
      "[channels.wechat]\nenabled = false\nilink_account = \"acc\"\n"
      "[channels.feishu]\nenabled = true\napp_id = \"cli_1\"\n");
  ASSERT_TRUE(channels.has_value()) << channels.error();
  // Members not named in the initializer keep their defaults, so equality also proves that the
  // missing bot_token was neither refused nor filled with something else.
  EXPECT_EQ(channels->kook, (KookChannel{.enabled = true}));
  EXPECT_EQ(channels->wechat, (WeChatChannel{.enabled = false, .ilink_account = "acc"}));
  EXPECT_EQ(channels->feishu, (FeishuChannel{.enabled = true, .app_id = "cli_1"}));
}

TEST(ChannelsConfig, MisspeltAndUnknownKeysAreSkippedAndGoneOnWrite) {
  // `workspace` is a near miss for `workspace_id`. It must not fill that field, and it must not
  // make the load fail either.
  auto channels = read_channels_toml(
      "[channels]\nmodel = \"anthropic/claude\"\n"
      "[channels.discord]\nenabled = true\nworkspace = \"ws\"\n"
      "[channels.slack]\nenabled = true\n");
  ASSERT_TRUE(channels.has_value()) << channels.error();
  EXPECT_FALSE(channels->discord->workspace_id.has_value());
  EXPECT_EQ(channels->model, "anthropic/claude");
  const std::string written = write_channels_toml(*channels);
  EXPECT_THAT(written, Not(HasSubstr("slack")));
  // The needle includes " =" so that it matches the misspelt key alone and would not trip over a
  // written `workspace_id`.
  EXPECT_THAT(written, Not(HasSubstr("workspace =")));
}

TEST(ChannelsConfig, WriterListsPlatformsByNameAndOptionalTextOnlyWhenSet) {
  ChannelsConfig channels;
  channels.model = "m";
  // The channels are assigned in the order wechat, discord, kook, while the text expected below
  // has discord, kook, wechat. The output order therefore cannot come from the order of
  // assignment.
  channels.wechat = WeChatChannel{.enabled = true, .ilink_account = "a", .ilink_token = "t"};
  channels.discord = DiscordChannel{.enabled = true, .bot_token = "d", .default_username = ""};
  channels.kook = KookChannel{.enabled = false, .bot_token = "k", .model = "openai/gpt"};
  // An optional text that is set but empty, like default_username here, is still written as "".
  // Kook's unset workspace_id gets no line at all.
  EXPECT_EQ(write_channels_toml(channels),
            "[channels]\n"
            "model = \"m\"\n"
            "\n"
            "[channels.discord]\n"
            "enabled = true\n"
            "bot_token = \"d\"\n"
            "default_username = \"\"\n"
            "\n"
            "[channels.kook]\n"
            "enabled = false\n"
            "bot_token = \"k\"\n"
            "model = \"openai/gpt\"\n"
            "\n"
            "[channels.wechat]\n"
            "enabled = true\n"
            "ilink_account = \"a\"\n"
            "ilink_token = \"t\"\n");

  // Unsetting the optional, as opposed to emptying it, is what removes the line.
  channels.discord->default_username.reset();
  EXPECT_THAT(write_channels_toml(channels), Not(HasSubstr("default_username")));
}

TEST(ChannelsConfig, JsonReaderOfAChannelSave) {
  // Null counts as absent for an optional field such as workspace_id. For `enabled` and `app_id`,
  // further down, null is a type error.
  auto kook = read_record_json<KookChannel>(R"({"enabled": true, "workspace_id": null})");
  ASSERT_TRUE(kook.has_value()) << kook.error();
  EXPECT_EQ(*kook, (KookChannel{.enabled = true}));

  struct Refusal {
    std::string text;
    std::string message;
  };
  // Field names are case-sensitive: `Enabled` is skipped as an unknown key, so the refusal is
  // about the missing `enabled`. A repeated key is refused instead of letting the last one win,
  // and text after the closing brace fails even though the record before it is complete.
  const std::vector<Refusal> discord_refusals = {
      {R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"enabled": true, "bot_token": "a", "bot_token": "b"})", "duplicate field `bot_token`"},
      {R"({"enabled": true} x)", "trailing characters"},
      {R"({})", "missing field `enabled`"},
      {R"("discord")", "invalid type: string \"discord\", expected struct DiscordChannel"},
      {R"([])", "invalid length 0, expected struct DiscordChannel with 5 elements"},
      {R"({"Enabled": true})", "missing field `enabled`"},
  };
  for (const Refusal& r : discord_refusals) {
    auto record = read_record_json<DiscordChannel>(r.text);
    ASSERT_FALSE(record.has_value()) << r.text;
    EXPECT_THAT(record.error(), StartsWith(r.message)) << r.text;
    // Every input is a single line, so the line number is fixed; the column is left open.
    EXPECT_THAT(record.error(), HasSubstr(" at line 1 column ")) << r.text;
  }

  auto feishu = read_record_json<FeishuChannel>(R"({"enabled": true, "app_id": null})");
  ASSERT_FALSE(feishu.has_value());
  EXPECT_THAT(feishu.error(), StartsWith("invalid type: null, expected a string"));
  auto wechat = read_record_json<WeChatChannel>("{}");
  ASSERT_FALSE(wechat.has_value());
  EXPECT_THAT(wechat.error(), StartsWith("missing field `enabled`"));
}

}  // namespace
}  // namespace keshd::config
