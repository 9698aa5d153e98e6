// The team cloud caches over the in-memory cloud and a real daemon home.

#include "runtime/team_cloud_config/resolver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/records/team.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::team_cloud_config {
namespace {

namespace fs = std::filesystem;
using keshd::backend::JsonValue;
using keshd::backend::records::TeamEnvSecretRow;
using keshd::test_files::mode_of;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The resolver gets a clock that reads the fixture's time at each call, so a test moves time by
// adding to that member. The time and the cloud are declared before the resolver because its
// constructor is handed both.
class TeamCloudConfigResolverTest : public ::testing::Test {
 protected:
  TeamCloudConfigResolverTest()
      : layout_(home_.keshd_home()), resolver_(layout_, cloud_, [this] { return now_; }) {}

  // One reconcile fetches both halves, so both answers are set together. A later call replaces
  // them, which is how a test changes what the cloud holds.
  void answer(JsonValue mcp, std::vector<TeamEnvSecretRow> rows) {
    cloud_->answer<JsonValue>("team_mcp_config", std::move(mcp));
    cloud_->answer<std::vector<TeamEnvSecretRow>>("team_env_secrets", std::move(rows));
  }

  // This form fetches even when the last success was a moment ago, so tests can run it repeatedly
  // without moving the clock. The plain form below it is held back for a minute after a full
  // success.
  TeamCloudOutcome reconcile_now() { return keshd::testing::run_awaitable(resolver_.reconcile_now("t1")); }
  TeamCloudOutcome reconcile() { return keshd::testing::run_awaitable(resolver_.reconcile("t1")); }

  static std::string read(const fs::path& path) {
    auto text = quorval::fileio::read_file(path);
    // A failed read becomes a visible marker, so a comparison with the expected text fails with a
    // readable message and no empty optional is dereferenced.
    return text ? *text : std::string("<missing>");
  }

  // The nonce is the one part of the envelope that varies, which lets a test tell which of two
  // rows was written.
  static TeamEnvSecretRow row(std::string key_id, int nonce) {
    return TeamEnvSecretRow{std::move(key_id), JsonValue{{"v", 1}, {"nonce", nonce}, {"ciphertext", "c"}}};
  }

  fs::path mcp_file() const { return layout_.team_cloud_dir("t1") / "mcp.json"; }
  fs::path secrets() const { return layout_.team_cloud_dir("t1") / "_secrets"; }

  quorval::testing::TempHome home_;
  Layout layout_;
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  steady_clock::time_point now_ = steady_clock::time_point(seconds(5000));
  TeamCloudConfigResolver resolver_;
};

TEST_F(TeamCloudConfigResolverTest, WritesBothCachesInTheCloudsOrderAndRewritesNothingUnchanged) {
  // The keys go in against alphabetical order, so the file shows whether the cloud's order
  // survives. The expected text also fixes two-space indentation, no newline at the end, and
  // non-ASCII characters written as they are.
  JsonValue servers = JsonValue::object();
  servers["zeta"] = JsonValue{{"command", "z"}};
  servers["alpha"] = JsonValue{{"url", "https://a.example/é"}};
  answer(JsonValue{{"mcpServers", servers}}, {row("api_key_2", 7)});

  EXPECT_EQ(reconcile_now(), (TeamCloudOutcome{.mcp_changed = true, .env_changed = true}));
  EXPECT_EQ(read(mcp_file()),
            "{\n  \"mcpServers\": {\n    \"zeta\": {\n      \"command\": \"z\"\n    },\n"
            "    \"alpha\": {\n      \"url\": \"https://a.example/é\"\n    }\n  }\n}");
  EXPECT_EQ(read(secrets() / "api_key_2.enc.json"),
            "{\n  \"v\": 1,\n  \"nonce\": 7,\n  \"ciphertext\": \"c\"\n}");

  // The second run gets the same answer from the cloud. Equal modification times show that the
  // files were left alone, and not merely rewritten with the same bytes.
  const auto mcp_time = fs::last_write_time(mcp_file());
  const auto env_time = fs::last_write_time(secrets() / "api_key_2.enc.json");
  EXPECT_EQ(reconcile_now(), TeamCloudOutcome{});
  EXPECT_EQ(fs::last_write_time(mcp_file()), mcp_time);
  EXPECT_EQ(fs::last_write_time(secrets() / "api_key_2.enc.json"), env_time);
}

TEST_F(TeamCloudConfigResolverTest, ServersThatAreNoObjectWriteNothing) {
  struct Case {
    JsonValue servers;
    bool written;
  };
  // Null counts as an empty set of servers and is written as an empty object. Text, numbers,
  // booleans and arrays are refused with a warning, and no file appears.
  const std::vector<Case> cases = {
      {JsonValue(nullptr), true},       {JsonValue("text"), false}, {JsonValue(3), false},
      {JsonValue(true), false},         {JsonValue::array(), false},
  };
  for (const Case& c : cases) {
    // The null case leaves a file behind, so each case starts by deleting it; removing a path that
    // does not exist is no error.
    fs::remove(mcp_file());
    keshd::testing::LogCapture logs;
    answer(JsonValue{{"mcpServers", c.servers}}, {});
    const TeamCloudOutcome outcome = reconcile_now();
    EXPECT_EQ(outcome.mcp_changed, c.written) << c.servers.dump();
    if (c.written) {
      EXPECT_EQ(read(mcp_file()), "{\n  \"mcpServers\": {}\n}");
    } else {
      EXPECT_FALSE(fs::exists(mcp_file())) << c.servers.dump();
      EXPECT_EQ(logs.count("warning failed to write team MCP cache team_id=t1 "
                           "error=\"mcpServers must be an object\""),
                1)
          << logs.text();
    }
  }
}

TEST_F(TeamCloudConfigResolverTest, TheLegacyGeneratedFileGoesOnlyAfterASuccessfulUpdate) {
  const fs::path legacy = layout_.team_cloud_dir("t1") / "mcp.opencode.generated.json";
  // No reconcile has run yet, so the team's folder has to be made before the old file can be
  // placed in it.
  fs::create_directories(legacy.parent_path());
  { std::ofstream(legacy) << "{}"; }

  keshd::testing::LogCapture logs;
  // The answer is a valid object with the wrong key. That is no successful update, so neither the
  // cache nor the old file may be touched.
  answer(JsonValue{{"servers", JsonValue::object()}}, {});
  EXPECT_FALSE(reconcile_now().mcp_changed);
  EXPECT_EQ(logs.count("warning team MCP response had no mcpServers key; keeping the existing cache team_id=t1"), 1)
      << logs.text();
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(mcp_file()));

  answer(JsonValue{{"mcpServers", JsonValue::object()}}, {});
  EXPECT_TRUE(reconcile_now().mcp_changed);
  EXPECT_FALSE(fs::exists(legacy));

  // A directory of that name is no legacy file.
  fs::create_directories(legacy);
  reconcile_now();
  EXPECT_TRUE(fs::is_directory(legacy));
}

TEST_F(TeamCloudConfigResolverTest, OnlySafeKeyIdsAreCachedAndStaleEnvelopesArePruned) {
  // Of these three files only the first is a stale envelope. The other two do not end in
  // .enc.json, so pruning has to leave them, including the temporary file whose name merely
  // contains that suffix.
  fs::create_directories(secrets());
  { std::ofstream(secrets() / "gone.enc.json") << "{}"; }
  { std::ofstream(secrets() / "notes.txt") << "keep"; }
  { std::ofstream(secrets() / ".x.enc.json.1.2.tmp") << "keep"; }

  keshd::testing::LogCapture logs;
  // Five ids are refused: the empty one and those with an upper-case letter, a hyphen, a dot or a
  // path separator. The accepted id shows that lower-case letters, digits and underscores pass. It
  // comes twice, and the later row wins, leaving nonce 2 in one file.
  answer(JsonValue{{"mcpServers", JsonValue::object()}},
         {row("", 1), row("Upper", 1), row("a-b", 1), row("a.b", 1), row("../x", 1), row("ok_1", 1),
          row("ok_1", 2)});
  EXPECT_TRUE(reconcile_now().env_changed);
  EXPECT_EQ(logs.count("warning skipping team env key with an unexpected id"), 5) << logs.text();

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(secrets()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison; the
  // leading dot puts the temporary file first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".x.enc.json.1.2.tmp", "notes.txt", "ok_1.enc.json"}));
  EXPECT_NE(read(secrets() / "ok_1.enc.json").find("\"nonce\": 2"), std::string::npos);

  // An empty list deletes every envelope and counts as a change.
  answer(JsonValue{{"mcpServers", JsonValue::object()}}, {});
  EXPECT_TRUE(reconcile_now().env_changed);
  EXPECT_FALSE(fs::exists(secrets() / "ok_1.enc.json"));
  // With no envelope left to delete, the same empty list is no longer a change. The two unrelated
  // files still in the folder do not count.
  EXPECT_FALSE(reconcile_now().env_changed);
}

// The envelopes are owner-only whatever the umask and whatever mode an older
// build left: the folder 0700, each file 0600 when written and when kept.
TEST_F(TeamCloudConfigResolverTest, EnvelopesAreOwnerOnlyInAnOwnerOnlyFolder) {
  fs::create_directories(secrets());
  fs::permissions(secrets(), fs::perms(0755));
  const fs::path kept = secrets() / "kept_1.enc.json";
  answer(JsonValue{{"mcpServers", JsonValue::object()}}, {row("kept_1", 1)});
  // A mask of zero removes nothing from the modes asked for, so owner-only results can only come
  // from the resolver itself. The mask belongs to the whole process, which is why the old value is
  // kept and put back before the checks.
  const mode_t before = ::umask(0);
  reconcile_now();
  // The content stays equal to what the cloud will send again, so the next run takes the unchanged
  // path for this file and the writing path for new_1. Both paths must end at 0600.
  fs::permissions(kept, fs::perms(0644));  // as an older build wrote it
  fs::permissions(secrets(), fs::perms(0755));

  answer(JsonValue{{"mcpServers", JsonValue::object()}}, {row("kept_1", 1), row("new_1", 2)});
  const TeamCloudOutcome outcome = reconcile_now();
  ::umask(before);
  EXPECT_TRUE(outcome.env_changed);
  EXPECT_EQ(mode_of(secrets()), 0700u);
  EXPECT_EQ(mode_of(kept), 0600u) << "an unchanged envelope is tightened in place";
  EXPECT_EQ(mode_of(secrets() / "new_1.enc.json"), 0600u);
  EXPECT_EQ(read(kept), "{\n  \"v\": 1,\n  \"nonce\": 1,\n  \"ciphertext\": \"c\"\n}");
  // The MCP cache keeps the process defaults.
  EXPECT_EQ(mode_of(mcp_file()), 0666u);
}

// A link planted at an envelope's name is neither read through nor changed:
// the envelope replaces it, and the file it pointed at keeps its mode.
TEST_F(TeamCloudConfigResolverTest, ALinkAtAnEnvelopeIsReplacedNotFollowed) {
  fs::create_directories(secrets());
  const fs::path outside = home_.home() / "outside.json";
  // The text is exactly what would be written for nonce 3. Reading through the link would find
  // equal content and report no change, so the reported change shows that the link was not
  // followed.
  const std::string envelope = "{\n  \"v\": 1,\n  \"nonce\": 3,\n  \"ciphertext\": \"c\"\n}";
  { std::ofstream(outside) << envelope; }
  fs::permissions(outside, fs::perms(0644));
  fs::create_symlink(outside, secrets() / "k_1.enc.json");
  answer(JsonValue{{"mcpServers", JsonValue::object()}}, {row("k_1", 3)});
  EXPECT_TRUE(reconcile_now().env_changed);
  EXPECT_FALSE(fs::is_symlink(secrets() / "k_1.enc.json"));
  EXPECT_EQ(mode_of(secrets() / "k_1.enc.json"), 0600u);
  // Tightening the mode through the link would have turned this into 0600.
  EXPECT_EQ(mode_of(outside), 0644u);
}

TEST_F(TeamCloudConfigResolverTest, AReconcileWithinAMinuteOfAFullSuccessAsksNothing) {
  answer(JsonValue{{"mcpServers", JsonValue::object()}}, {row("k", 1)});
  reconcile_now();
  cloud_->clear_calls();
  now_ += seconds(59);
  // The new answer differs in both halves, so a fetch inside the minute would show up as a changed
  // outcome as well as in the calls.
  answer(JsonValue{{"mcpServers", JsonValue{{"new", JsonValue::object()}}}}, {});
  EXPECT_EQ(reconcile(), TeamCloudOutcome{});
  EXPECT_TRUE(cloud_->calls().empty());

  // This brings the age to exactly 60 seconds, which is no longer within the minute: 59 is held
  // back and 60 fetches. The empty list deletes the one envelope, hence the environment change.
  now_ += seconds(1);
  EXPECT_EQ(reconcile(), (TeamCloudOutcome{.mcp_changed = true, .env_changed = true}));
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"team_mcp_config:t1", "team_env_secrets:t1"}));
}

// The halves are independent: the server cache is written although the secrets fail. The time of
// success is set only when both succeed, so the second reconcile, at the same clock time, asks for
// both again.
TEST_F(TeamCloudConfigResolverTest, AFailedHalfSetsNoTimeSoTheNextReconcileFetches) {
  keshd::testing::LogCapture logs;
  cloud_->answer<JsonValue>("team_mcp_config", JsonValue{{"mcpServers", JsonValue::object()}});
  cloud_->fail("team_env_secrets", keshd::backend::BackendError::auth("offline"));
  EXPECT_EQ(reconcile_now(), (TeamCloudOutcome{.mcp_changed = true, .env_changed = false}));
  EXPECT_EQ(logs.count("warning team env cloud fetch failed; keeping the existing cache team_id=t1"), 1)
      << logs.text();
  cloud_->clear_calls();
  reconcile();
  EXPECT_EQ(cloud_->calls().size(), 2u);
}

}  // namespace
}  // namespace keshd::runtime::team_cloud_config
