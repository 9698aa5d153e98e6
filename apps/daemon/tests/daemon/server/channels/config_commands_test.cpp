/*
 * Runs the channel configuration commands through their handler and checks the places where their
 * effects show: the reply, the captured log, config_ and manager_, and team.toml or daemon.toml on
 * disk. Commands that carry a reply sender go through ask, which returns the reply text; the
 * others go through run and are judged by state and log alone. services_ is built around config_,
 * layout_ and manager_, so a test arranges those members before a command and reads the outcome
 * from them afterwards. The gateway locale is held outside the fixture, so a test that changes it
 * has to end with English in force again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "channels/locale.hpp"
#include "config/team_config.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fixture.hpp"

namespace keshd::daemon::server::channels::test {
namespace {

namespace fs = std::filesystem;
using keshd::testing::LogCapture;

class ChannelConfigCommands : public ChannelCommandTest {
 protected:
  // The request must be valid JSON even when its record is meant to be bad: json() records a test
  // failure for text that does not parse and sends a default value instead.
  std::string channel_set(const std::string& request) {
    return ask(
        [&](auto reply) { return cmd::ChannelSet{.request = json(request), .reply = std::move(reply)}; });
  }
  // Reads the file back from disk, so a check on it proves persistence and not just a change in
  // memory. A load failure is recorded here and an empty configuration returned, which keeps
  // callers from dereferencing an error.
  config::team_config::TeamFileConfig team_file() {
    auto file = config::team_config::load_typed(layout_, "t1");
    EXPECT_TRUE(file) << file.error().message;
    return file ? *file : config::team_config::TeamFileConfig{};
  }
  // Nothing in the fixture's setup writes this path, so a test that has saved nothing yet can take
  // its absence as proof that a command wrote nothing.
  fs::path team_toml() const { return temp_.keshd_home() / "teams/t1/state/team.toml"; }
};

TEST_F(ChannelConfigCommands, ChannelSetRefusesUnknownPlatformsAndBadRecordsWithoutWriting) {
  struct Case {
    const char* name;
    const char* request;
    // Matched with starts_with, because parse errors go on with detail after the part that is
    // fixed here.
    const char* reply_prefix;
  };
  // Platform names are matched with their case, so "Discord" is unknown, and a platform that is
  // not a string is reported as the empty name. The last two cases have a known platform and fail
  // on the record itself.
  const Case cases[] = {
      {"capitalised", R"({"cmd":"channel-set","platform":"Discord","config":{"enabled":true}})",
       R"({"ok":false,"error":"unknown platform 'Discord'"})"},
      {"not a string", R"({"platform":7,"config":{"enabled":true}})",
       R"({"ok":false,"error":"unknown platform ''"})"},
      {"bad record", R"({"platform":"discord","config":{"enabled":"yes"}})",
       R"({"ok":false,"error":"parse discord: invalid type)"},
      {"missing field", R"({"platform":"feishu","config":{"enabled":true}})",
       R"({"ok":false,"error":"parse feishu: missing field `app_id`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = channel_set(c.request);
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << reply;
    EXPECT_FALSE(fs::exists(team_toml()));
    // manager_ starts out null and a successful reload for t1 fills it, so null here means that no
    // reload ran.
    EXPECT_EQ(manager_, nullptr);
  }
}

TEST_F(ChannelConfigCommands, ChannelSetPersistsTheRecordReloadsAndNullRemovesIt) {
  LogCapture log;
  EXPECT_EQ(channel_set(R"({"platform":"kook","config":{"enabled":true,"bot_token":"kook-secret"}})"),
            R"({"ok":true,"platform":"kook"})");
  ASSERT_TRUE(team_file().channels.kook);
  EXPECT_TRUE(team_file().channels.kook->enabled);
  // The token must not stand in team.toml as plain text; the secret key list below shows that it
  // was still stored, under its path.
  EXPECT_EQ(keshd::test_files::read_file(team_toml()).find("kook-secret"), std::string::npos);
  ASSERT_NE(manager_, nullptr);
  EXPECT_EQ(manager_->team_id(), "t1");
  EXPECT_EQ(log.count("info channel-save: persisted kook, reloading channel manager"), 1);
  EXPECT_EQ(log.count("info channel-reload: ok"), 1);

  EXPECT_EQ(ask([](auto reply) { return cmd::ChannelSecretKeys{std::move(reply)}; }),
            R"({"keys":["channels.kook.bot_token"]})");
  // Only the kook entry is looked for, since the reply lists the other platforms too. It is
  // enabled by its record but not connected, and that alone is not an error.
  EXPECT_NE(ask([](auto reply) {
              return cmd::ChannelStatus{std::move(reply)};
            }).find(R"({"platform":"kook","enabled":true,"connected":false,"last_error":null})"),
            std::string::npos);

  // Without `config` the record goes, as with an explicit null.
  EXPECT_EQ(channel_set(R"({"platform":"kook"})"), R"({"ok":true,"platform":"kook"})");
  // Removal has to reach both sides: the record leaves team.toml, and the running configuration
  // loses it too.
  EXPECT_FALSE(team_file().channels.kook);
  EXPECT_FALSE(config_.channels.kook);
}

TEST_F(ChannelConfigCommands, ChannelSaveLogsItsFailureAndAnswersNothing) {
  LogCapture log;
  // ChannelSave has no reply sender, so the log is the only place where a refused save can be
  // seen.
  run(cmd::ChannelSave{.platform = "irc", .config_json = "{}"});
  EXPECT_EQ(log.count("error channel-save: unknown platform 'irc'"), 1);
  run(cmd::ChannelSave{.platform = "wechat", .config_json = R"({"enabled":true,"ilink_account":"a"})"});
  // A valid record sent after the refused one is saved and taken into the running configuration as
  // usual.
  ASSERT_TRUE(config_.channels.wechat);
  EXPECT_TRUE(team_file().channels.wechat);
}

// A secret sent with the wrong JSON type shows in the parse error; the log
// gets the error without it, the ChannelSet caller the whole text.
TEST_F(ChannelConfigCommands, ChannelSaveLogsNoValueOfABadRecord) {
  struct Case {
    const char* config;
    // The part of the bad record that must be absent from the log and present in the ChannelSet
    // reply.
    const char* value;
  };
  const Case cases[] = {
      {R"({"enabled":true,"bot_token":987654321})", "987654321"},
      {R"({"enabled":true,"bot_token":4242.125})", "4242.125"},
      {R"({"enabled":"hunter2-token","bot_token":"x"})", "hunter2-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // A fresh capture for each case keeps the count at one. The log is checked before channel_set
    // runs, so these checks cover ChannelSave alone.
    LogCapture log;
    run(cmd::ChannelSave{.platform = "kook", .config_json = c.config});
    EXPECT_EQ(log.count("error channel-save: parse kook: invalid type"), 1) << log.text();
    EXPECT_EQ(log.text().find(c.value), std::string::npos) << log.text();
    // The config is spliced in as raw JSON so that a number stays a number; quoting it would make
    // it a string and lose the type error.
    const std::string reply = channel_set(std::string(R"({"platform":"kook","config":)") + c.config + "}");
    EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":"parse kook: invalid type)")) << reply;
    EXPECT_NE(reply.find(c.value), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(team_toml()));
  }
}

TEST_F(ChannelConfigCommands, ReloadKeepsTheRunningChannelsWhenTeamTomlIsUnreadable) {
  manager_ = std::make_shared<ChannelManager>("t1");
  // Holding a second pointer keeps the first manager alive, so the comparison below cannot be
  // fooled by a new manager placed at the same address.
  const auto running = manager_;
  // This value exists only in memory, so it would be lost if the failed reload replaced the
  // configuration anyway.
  config_.channels.model = "kept";
  keshd::test_files::write_file(team_toml(), "not toml = = =\n");
  LogCapture log;
  run(cmd::ChannelReload{});
  EXPECT_EQ(manager_, running);
  EXPECT_EQ(config_.channels.model, "kept");
  EXPECT_EQ(log.count("error channel-reload: team.toml unreadable, keeping the running channels: "), 1);
}

TEST_F(ChannelConfigCommands, ReloadReplacesManagerAndConfigurationKeepingTheActorId) {
  // The team id differs from the active team's, which lets the check below tell the rebuilt
  // manager from this one.
  manager_ = std::make_shared<ChannelManager>("old");
  // The team.toml written next has no actor id, so the comparison fails if the reload takes the
  // actor from that file or makes up a new id.
  const std::string actor_id = config_.actor.id;
  keshd::test_files::write_file(team_toml(), "[channels]\nmodel = \"from-disk\"\n");
  LogCapture log;
  run(cmd::ChannelReload{});
  ASSERT_NE(manager_, nullptr);
  EXPECT_EQ(manager_->team_id(), "t1");
  EXPECT_EQ(config_.channels.model, "from-disk");
  EXPECT_EQ(config_.actor.id, actor_id);
  EXPECT_EQ(log.count("info channel-reload: shutting down current channel manager"), 1);
  EXPECT_EQ(manager_->store(), nullptr) << "a store without a backend";

  // The rebuilt manager's chat store works over the server's backend.
  services_.backend = std::make_shared<keshd::testing::FakeBackend>();
  run(cmd::ChannelReload{});
  ASSERT_NE(manager_, nullptr);
  EXPECT_NE(manager_->store(), nullptr);
}

TEST_F(ChannelConfigCommands, ReloadWithoutTeamLeavesNoManager) {
  // SetUp wrote t1 to daemon.toml, so the file is saved again without the team; otherwise a reload
  // that reads it would find t1 again.
  config_.active_team.reset();
  ASSERT_TRUE(config_.save(layout_.daemon_toml()));
  manager_ = std::make_shared<ChannelManager>("t1");
  run(cmd::ChannelReload{});
  EXPECT_EQ(manager_, nullptr);
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomBotsStatus{std::move(reply)}; }), "[]");
}

TEST_F(ChannelConfigCommands, GatewayModelIsTrimmedPersistedAndBlankClearsIt) {
  LogCapture log;
  run(cmd::GatewayModel{.model = "  openai/gpt  "});
  EXPECT_EQ(config_.channels.model, "openai/gpt");
  EXPECT_EQ(team_file().channels.model, "openai/gpt");
  EXPECT_EQ(log.count("info gateway-model: persisted, reloading channel manager model=openai/gpt"), 1);
  EXPECT_NE(manager_, nullptr);

  // Blanks trim to nothing, and that is kept as no model at all, not as an empty string, in memory
  // and on disk.
  run(cmd::GatewayModel{.model = "   "});
  EXPECT_FALSE(config_.channels.model);
  EXPECT_FALSE(team_file().channels.model);
}

TEST_F(ChannelConfigCommands, GatewayModelWriteFailureKeepsTheValueAndDoesNotReload) {
  fs::create_directories(team_toml());  // a directory where the file belongs
  LogCapture log;
  run(cmd::GatewayModel{.model = "m"});
  // The running value changes even though the save fails, so memory and disk differ from here on.
  // The reload is skipped, as the zero count and the null manager show.
  EXPECT_EQ(config_.channels.model, "m");
  EXPECT_EQ(log.count("error gateway-model: failed to persist team.toml: "), 1);
  EXPECT_EQ(log.count("channel-reload"), 0);
  EXPECT_EQ(manager_, nullptr);
}

// A name past 256 bytes is refused whole: the running value and both files
// stay as they were, and the log says why.
TEST_F(ChannelConfigCommands, OversizedGatewayModelAndLocaleAreRefusedWithoutWriting) {
  // Accepted values go in first so that both files have content to compare with after the
  // refusals.
  run(cmd::GatewayModel{.model = "kept-model"});
  run(cmd::GatewayLocale{.locale = "zh-CN"});
  const std::string team_before = keshd::test_files::read_file(team_toml());
  const std::string daemon_before = keshd::test_files::read_file(layout_.daemon_toml());
  // The accepted model caused a reload that built a manager; dropping it makes any later reload
  // visible.
  manager_.reset();

  // 257 is the first length over the limit, and the million bytes check that even a huge value is
  // reported by its size alone.
  for (const std::size_t size : {std::size_t{257}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    const std::string value(size, 'm');
    LogCapture log;
    run(cmd::GatewayModel{.model = value});
    // The two blanks are not counted: for 257 letters the handler gets 259 bytes, yet the log must
    // say 257.
    run(cmd::GatewayLocale{.locale = " " + value + " "});
    EXPECT_EQ(log.count(fmt::format(
                  "error gateway-model: model too long ({} bytes, at most 256), nothing saved", size)),
              1)
        << log.text();
    EXPECT_EQ(log.count(fmt::format(
                  "error gateway-locale: locale too long ({} bytes, at most 256), nothing saved", size)),
              1)
        << log.text();
    EXPECT_EQ(log.text().find(value), std::string::npos) << "the value itself is not logged";
    EXPECT_EQ(config_.channels.model, "kept-model");
    EXPECT_EQ(config_.locale, "zh-CN");
    EXPECT_EQ(keshd::test_files::read_file(team_toml()), team_before);
    EXPECT_EQ(keshd::test_files::read_file(layout_.daemon_toml()), daemon_before);
    EXPECT_EQ(manager_, nullptr) << "nothing is reloaded";
  }

  // The limit counts the trimmed text: 256 bytes inside blanks are a name.
  const std::string longest(256, 'n');
  // The raw text is 259 bytes, two blanks, 256 letters and a tab, and passes because trimming
  // leaves exactly 256.
  run(cmd::GatewayModel{.model = "  " + longest + "\t"});
  EXPECT_EQ(team_file().channels.model, longest);
  run(cmd::GatewayLocale{.locale = longest});
  EXPECT_EQ(config::DaemonConfig::load(layout_.daemon_toml())->locale, longest);
  keshd::channels::set_gateway_locale(keshd::channels::GatewayLocale::English);
}

TEST_F(ChannelConfigCommands, GatewayLocaleAppliesAndSavesDaemonToml) {
  LogCapture log;
  run(cmd::GatewayLocale{.locale = " zh-CN "});
  EXPECT_EQ(config_.locale, "zh-CN");
  EXPECT_EQ(keshd::channels::gateway_locale(), keshd::channels::GatewayLocale::Chinese);
  auto saved = config::DaemonConfig::load(layout_.daemon_toml());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->locale, "zh-CN");
  EXPECT_EQ(log.count("info gateway-locale: persisted and applied locale=zh-CN"), 1);

  // An empty locale clears the setting and falls back to English, which also undoes the change for
  // later tests.
  run(cmd::GatewayLocale{.locale = ""});
  EXPECT_FALSE(config_.locale);
  EXPECT_EQ(keshd::channels::gateway_locale(), keshd::channels::GatewayLocale::English);
}

TEST_F(ChannelConfigCommands, GatewayLocaleAppliesEvenWhenDaemonTomlCannotBeWritten) {
  // SetUp left a regular file here, and directories cannot be created beneath a file, so it is
  // removed first. The directory that takes its place makes the save fail.
  fs::remove(layout_.daemon_toml());
  fs::create_directories(layout_.daemon_toml() / "blocker");
  LogCapture log;
  run(cmd::GatewayLocale{.locale = "zh"});
  // A failed save does not hold back the locale: it is applied for the running process, and only
  // the log tells of the failure. The short form "zh" selects Chinese just as "zh-CN" does.
  EXPECT_EQ(keshd::channels::gateway_locale(), keshd::channels::GatewayLocale::Chinese);
  EXPECT_EQ(log.count("error gateway-locale: failed to persist daemon.toml: "), 1);
  keshd::channels::set_gateway_locale(keshd::channels::GatewayLocale::English);
}

TEST_F(ChannelConfigCommands, StatusWithoutManagerTakesEnabledFromTheConfiguration) {
  config_.channels.seatalk = config::SeaTalkChannel{};
  config_.channels.seatalk->enabled = true;
  config_.channels.wecom = config::WeComChannel{};  // present but not enabled
  // The whole reply is compared, so the order of the eight platforms counts as well. A platform
  // without a record and one whose record is not enabled both report false.
  EXPECT_EQ(ask([](auto reply) { return cmd::ChannelStatus{std::move(reply)}; }),
            R"([{"platform":"discord","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"wecom","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"feishu","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"kook","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"wechat","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"wechatpad","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"email","enabled":false,"connected":false,"last_error":null},)"
            R"({"platform":"seatalk","enabled":true,"connected":false,"last_error":null}])");
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomBotsStatus{std::move(reply)}; }), "[]");
  EXPECT_EQ(ask([](auto reply) { return cmd::SeatalkBotsStatus{std::move(reply)}; }), "[]");
}

TEST_F(ChannelConfigCommands, SecretKeysAnswerAnEmptyListWhenTheStoreIsUnreadable) {
  keshd::test_files::write_file(temp_.keshd_home() / "teams/t1/state/secrets.enc", "garbage");
  LogCapture log;
  // The caller cannot tell an unreadable store from an empty one by the reply; the warning in the
  // log is the only difference.
  EXPECT_EQ(ask([](auto reply) { return cmd::ChannelSecretKeys{std::move(reply)}; }), R"({"keys":[]})");
  EXPECT_EQ(log.count("warning channel-secret-keys: secret store unreadable error="), 1);
}

TEST_F(ChannelConfigCommands, OtherCommandsAreNotChannelCommands) {
  // The commands are built with default contents, so the answer has to depend on the command's
  // type and not on its fields.
  EXPECT_TRUE(is_channel_command(cmd::ChannelReload{}));
  EXPECT_TRUE(is_channel_command(cmd::GatewayLocale{}));
  EXPECT_FALSE(is_channel_command(cmd::Shutdown{}));
  EXPECT_FALSE(is_channel_command(cmd::PrewarmWorkspace{}));
  EXPECT_FALSE(is_channel_command(cmd::Unknown{}));
}

}  // namespace
}  // namespace keshd::daemon::server::channels::test
