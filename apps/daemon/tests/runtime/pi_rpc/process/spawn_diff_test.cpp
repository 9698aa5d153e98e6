#include "runtime/pi_rpc/process/spawn_diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::runtime::pi_rpc::process {
namespace {

const Launch kLaunch{.node = "/n/bin/node", .package_root = "/p/pkg", .mode = PiSessionMode::Host};

TEST(SpawnFingerprint, NamesTheLaunchTheForceFlagAndTheSortedExtraEnvironment) {
  SpawnEnv env;
  env.extra = {{"B", "2"}, {"A", "1=x"}, {"a", "3"}};
  env.force_env_override = true;
  env.mcp_servers = "{\"ignored\":true}";
  EXPECT_EQ(spawn_fingerprint(kLaunch, env),
            "node=/n/bin/node\x1fpkg=/p/pkg\x1fmode=host\x1f"
            "force=true\x1f"
            "extra=A=1=x\x1e"
            "B=2\x1e"
            "a=3");

  Launch legacy = kLaunch;
  legacy.mode = PiSessionMode::LegacyRpc;
  EXPECT_EQ(spawn_fingerprint(legacy, SpawnEnv{}),
            "node=/n/bin/node\x1fpkg=/p/pkg\x1fmode=rpc\x1f"
            "force=false\x1f"
            "extra=");
  // The MCP servers text does not make a host different.
  SpawnEnv with_mcp;
  with_mcp.mcp_servers = "{}";
  EXPECT_EQ(spawn_fingerprint(kLaunch, with_mcp), spawn_fingerprint(kLaunch, SpawnEnv{}));
}

TEST(SpawnFingerprint, LaunchSummary) {
  EXPECT_EQ(launch_summary(kLaunch), "/n/bin/node | /p/pkg | Host");
  Launch legacy = kLaunch;
  legacy.mode = PiSessionMode::LegacyRpc;
  EXPECT_EQ(launch_summary(legacy), "/n/bin/node | /p/pkg | LegacyRpc");
}

TEST(SpawnDiffText, NamesWhatChangedInItsOrderWithoutValues) {
  struct Case {
    const char* name;
    std::string live_summary;
    SpawnEnv live;
    std::string wanted_summary;
    SpawnEnv wanted;
    std::string text;
  };
  const std::string s = "node | pkg | Host";
  const std::vector<Case> cases = {
      {"same", s, {}, s, {}, "nothing"},
      {"launch", s, {}, "node | pkg | LegacyRpc", {}, "launch"},
      {"force on", s, {}, s, {.force_env_override = true}, "force_env_override false->true"},
      {"force off", s, {.force_env_override = true}, s, {}, "force_env_override true->false"},
      {"mcp appears", s, {}, s, {.mcp_servers = "{}"}, "mcp_servers"},
      {"mcp differs", s, {.mcp_servers = "{}"}, s, {.mcp_servers = "{ }"}, "mcp_servers"},
      {"one value",
       s,
       {.extra = {{"KEY", "old-secret"}}},
       s,
       {.extra = {{"KEY", "new-secret"}}},
       "changed=[KEY]"},
      {"lists sorted, joined without blanks",
       s,
       {.extra = {{"Z", "1"}, {"GONE2", "x"}, {"GONE1", "x"}, {"SAME", "s"}}},
       s,
       {.extra = {{"Z", "2"}, {"NEW_B", "b"}, {"NEW_A", "a"}, {"SAME", "s"}}},
       "added=[NEW_A,NEW_B]; removed=[GONE1,GONE2]; changed=[Z]"},
      {"everything",
       s,
       {.mcp_servers = std::nullopt, .extra = {{"R", "1"}, {"C", "1"}}, .force_env_override = true},
       "other",
       {.mcp_servers = "{}", .extra = {{"A", "1"}, {"C", "2"}}, .force_env_override = false},
       "launch; force_env_override true->false; mcp_servers; added=[A]; removed=[R]; changed=[C]"},
  };
  for (const auto& c : cases) {
    const SpawnDiff diff = spawn_diff(c.live_summary, c.live, c.wanted_summary, c.wanted);
    EXPECT_EQ(diff.text(), c.text) << c.name;
    EXPECT_EQ(diff.text().find("secret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
