// daemon.toml on disk: bootstrapping a fresh one, loading and its errors,
// saving owner-only, the run directory's file names and the team share
// switch read straight from the active team's team.toml.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "config/home_tree.hpp"
#include "core/error.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config {
namespace {

using test_files::mode_of;
using test_files::read_file;
using test_files::set_mode;
using test_files::write_file;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Exercises DaemonConfig's load, load_or_bootstrap and save on real files below a temporary home,
// checking contents, modes and error texts. The fixture supplies the path, and each test puts a
// file there, or leaves it missing, before calling in. A missing file is the one case where
// load_or_bootstrap writes; a file that is present but unreadable or unparsable must come through
// untouched. The last test follows active_team from daemon.toml to that team's team.toml. This
// text holds the two required tables with their required keys and ends inside [mqtt], so top-level
// keys have to be put in front of it.
const std::string kMinimal = "[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"\"\n";

class DaemonConfigFileTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer calls it; members are initialized in
  // declaration order.
  quorval::testing::TempHome home_;
  fs::path path_ = home_.keshd_home() / "daemon.toml";
};

TEST_F(DaemonConfigFileTest, BootstrapWritesAFreshUnconfiguredFile) {
  // Not even the directory exists yet, so the bootstrap has to create that too.
  ASSERT_FALSE(fs::exists(home_.keshd_home()));
  // Has to be alive before the bootstrap call for its log line to be counted.
  LogCapture logs;

  auto config = DaemonConfig::load_or_bootstrap(Layout(home_.keshd_home()).daemon_toml());
  ASSERT_TRUE(config.has_value()) << config.error().message();

  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(
      config->actor.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << config->actor.id;
  EXPECT_EQ(config->actor.name, "keshd (unclaimed)");
  EXPECT_EQ(config->http, HttpConfig::default_config());
  EXPECT_EQ(logs.count("no daemon.toml \u2014 wrote a fresh unconfigured one path=" + path_.string()), 1);
  EXPECT_EQ(mode_of(path_), 0600u);

  const std::string text = read_file(path_);
  EXPECT_THAT(text, StartsWith("[actor]\nname = \"keshd (unclaimed)\"\n\n[mqtt]\nbroker_url = \"\"\n\n"
                               "[agents]\n\n[http]\nbind = \"127.0.0.1:0\"\n"));
  // The generated id lives in the returned config alone. That is why the reload below sees an
  // empty id while the name and the http table survive.
  EXPECT_THAT(text, Not(HasSubstr(config->actor.id)));

  auto reloaded = DaemonConfig::load(path_);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_EQ(reloaded->actor.id, "");
  EXPECT_EQ(reloaded->actor.name, "keshd (unclaimed)");
  EXPECT_EQ(reloaded->http, HttpConfig::default_config());

  // An existing file is loaded, not replaced.
  auto again = DaemonConfig::load_or_bootstrap(path_);
  ASSERT_TRUE(again.has_value());
  // An empty id shows that the file was loaded; a second bootstrap would have generated a new one.
  EXPECT_EQ(again->actor.id, "");
  EXPECT_EQ(logs.count("wrote a fresh"), 1);
}

TEST_F(DaemonConfigFileTest, AFileThatDoesNotParseIsNeverReplaced) {
  const std::string broken = "# mine\n[actor]\nname = \"n\"\n";
  write_file(path_, broken);

  // Both calls run while the list is being built, before the first pass of the loop. The
  // comparison after the loop therefore covers what either of them may have done to the file.
  for (auto result : {DaemonConfig::load(path_), DaemonConfig::load_or_bootstrap(path_)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(),
                StartsWith("config error: parse " + path_.string() + ": missing field `mqtt`"));
  }
  EXPECT_EQ(read_file(path_), broken);
}

TEST_F(DaemonConfigFileTest, LoadOfAMissingFileFailsAndCreatesNothing) {
  auto result = DaemonConfig::load(path_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "config error: read " + path_.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home_.keshd_home()));
}

TEST_F(DaemonConfigFileTest, UnreadableFilesFailToLoadAndAreLeftAlone) {
  // The path exists but cannot be read as a file, so load_or_bootstrap must report the error and
  // not take it for a missing file.
  fs::create_directories(path_);  // a directory where the file should be
  for (auto result : {DaemonConfig::load(path_), DaemonConfig::load_or_bootstrap(path_)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), StartsWith("config error: read " + path_.string() + ": "));
  }
  EXPECT_TRUE(fs::is_directory(path_));

  const fs::path latin1 = home_.home() / "latin1.toml";
  // A lone 0xE9 byte is not valid UTF-8. The expected prefix is "read", not "parse": the text is
  // turned down before TOML parsing.
  write_file(latin1, kMinimal + "locale = \"\xE9\"\n");
  auto result = DaemonConfig::load(latin1);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("config error: read " + latin1.string() + ": "));
}

TEST_F(DaemonConfigFileTest, SaveIsOwnerOnlyAndKeepsThePasswordAsText) {
  DaemonConfig config = DaemonConfig::bootstrap();
  config.mqtt.password = "s3cret";
  ASSERT_TRUE(config.save(path_).has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_THAT(read_file(path_), HasSubstr("password = \"s3cret\"\n"));

  // A file someone made world-readable comes back owner-only.
  set_mode(path_, 0644);
  // The mode has to be set on every save, not just when the file is created.
  ASSERT_TRUE(config.save(path_).has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  // The listing also shows that saving leaves no temporary file behind.
  EXPECT_EQ(test_files::listing(home_.keshd_home()), "daemon.toml");
}

TEST_F(DaemonConfigFileTest, SaveCreatesMissingParentDirectories) {
  const fs::path deep = home_.home() / "a" / "b" / "daemon.toml";
  ASSERT_TRUE(DaemonConfig::bootstrap().save(deep).has_value());
  auto loaded = DaemonConfig::load(deep);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->actor.name, "keshd (unclaimed)");
}

TEST_F(DaemonConfigFileTest, FailedSavesLeaveTheOldFile) {
  write_file(path_, kMinimal);

  DaemonConfig too_large = DaemonConfig::bootstrap();
  // This is 2^64 - 1, while a TOML integer is a signed 64-bit value with a maximum of 2^63 - 1.
  // The save fails on the conversion, and the old content must still be there afterwards.
  too_large.idle_runtime_timeout_secs = 18'446'744'073'709'551'615ULL;
  auto refused = too_large.save(path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "config error: u64 value was too large");
  EXPECT_EQ(read_file(path_), kMinimal);

  const fs::path blocked = home_.home() / "plain-file" / "daemon.toml";
  // A regular file sits where the parent directory would go, so creating the directory fails and
  // the error is an io error, not a config error.
  write_file(home_.home() / "plain-file", "x");
  auto io = DaemonConfig::bootstrap().save(blocked);
  ASSERT_FALSE(io.has_value());
  EXPECT_THAT(io.error().message(), StartsWith("io error: "));
}

TEST_F(DaemonConfigFileTest, TeamShareSwitchIsReadFromTheActiveTeamFile) {
  // active_team goes before kMinimal because a key after a table header would belong to that
  // table.
  write_file(path_, "active_team = \"t1\"\n" + kMinimal);
  const fs::path team_file = home_.keshd_home() / "teams" / "t1" / "state" / "team.toml";
  const Layout layout(home_.keshd_home());
  // Ties the path written below to the one the code under test resolves; otherwise the `true`
  // cases could pass merely because the file was in the wrong place.
  ASSERT_EQ(home_tree::active_state_dir(layout) / "team.toml", team_file);

  EXPECT_TRUE(DaemonConfig::team_share_auto_sync_enabled_from_disk(layout));  // no team.toml

  struct Case {
    std::string text;
    bool expected;
  };
  // The switch is off only for a readable boolean false. Broken TOML, a missing table or key and a
  // value of the wrong type each leave it on. Unrelated keys do not get in the way of reading it.
  const std::vector<Case> cases = {
      {"not = [valid", true},
      {"[channels]\n", true},
      {"[team_share]\n", true},
      {"[team_share]\nauto_sync = \"no\"\n", true},
      {"[team_share]\nauto_sync = true\n", true},
      {"[team_share]\nauto_sync = false\n", false},
      {"local_agent = \"pi\"\nextra = 1\n[team_share]\nauto_sync = false\nother = 2\n", false},
  };
  for (const Case& c : cases) {
    write_file(team_file, c.text);
    EXPECT_EQ(DaemonConfig::team_share_auto_sync_enabled_from_disk(layout), c.expected) << c.text;
  }

  // Another active team's file is not consulted.
  write_file(path_, "active_team = \"t2\"\n" + kMinimal);
  // t1's file still says false from the last case above, so `true` here can only mean that it was
  // not read. Keep a `false` case last in the list, or this check proves nothing.
  EXPECT_TRUE(DaemonConfig::team_share_auto_sync_enabled_from_disk(layout));
}

}  // namespace
}  // namespace keshd::config
