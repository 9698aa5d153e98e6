// The pool's decisions against real host processes started by its own
// launch (the fake host as the agent's single-session entry point).

#include "runtime/pi_rpc/process/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "runtime/pi_rpc/process/pool_fixture.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

using testing::GroupMember;
using Pool = testing::PoolFixture;
using namespace std::chrono_literals;

// Tests that check the end of a token take it before the retirement and hold on to the string, so
// the later check concerns the token the live host had.
std::string token_of(context::RuntimeContextService& service, const PiProcessPool::Host& host) {
  // Issuing again answers the generation's existing token.
  return service.issue_generation_token(host->generation_id());
}

// The token is checked against this host's own generation, so a token of one host does not pass
// for another. False covers every failed verification alike, without saying which.
bool token_works(context::RuntimeContextService& service, const std::string& token,
                 const PiProcessPool::Host& host) {
  return service.verify_token(token, "pi", host->generation_id()).has_value();
}

// Hosts are compared as handles: equality here and in the tests below means the very same process
// object, not one with equal settings.
TEST_F(Pool, TheSameKeyTwiceStartsOneHost) {
  auto first = pool().ensure(*shared_, key());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = pool().ensure(*shared_, key());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(pool().live_count(), 1u);
  EXPECT_EQ(pool().any_live(), *first);
  EXPECT_EQ((*first)->mode(), PiSessionMode::LegacyRpc);
  EXPECT_TRUE((*first)->generation_id().starts_with("pi-"));
  // The length counts the prefix: 3 characters for "pi-" and 36 after it.
  EXPECT_EQ((*first)->generation_id().size(), 39u);
  // A reply shows that the child runs and serves its pipes, which a successful spawn alone does
  // not. The version is one the fake script gives.
  EXPECT_EQ(ask(*first, R"({"type":"ping"})").value("piVersion", ""), "0.0.0-fake");
}

// Both requests use one key and differ only in a variable's value, so the replacement comes from
// the environment comparison and not from a new pool entry.
TEST_F(Pool, AChangedValueRespawnsAndTheOldGenerationEnds) {
  auto service = attach_service();
  auto old_host = pool().ensure_with_env(*shared_, key(), env_with({{"API_TOKEN", "first-value"}}));
  ASSERT_TRUE(old_host.has_value()) << old_host.error().message();
  const std::string old_token = token_of(*service, *old_host);
  ASSERT_TRUE(token_works(*service, old_token, *old_host));
  // The host's pid serves as the group id, so this works only if the host leads its own process
  // group; otherwise the spawn fails and started() is false.
  GroupMember member(static_cast<pid_t>(*(*old_host)->pid()));
  ASSERT_TRUE(member.started());

  // Capturing starts after the first spawn, so the counts below concern the replacement alone.
  keshd::testing::LogCapture logs;
  auto new_host = pool().ensure_with_env(*shared_, key(), env_with({{"API_TOKEN", "second-value"}}));
  ASSERT_TRUE(new_host.has_value()) << new_host.error().message();

  EXPECT_NE(*new_host, *old_host);
  EXPECT_NE((*new_host)->generation_id(), (*old_host)->generation_id());
  // The test still holds the old handle, so its pid, generation and state can be read after the
  // pool has let it go.
  EXPECT_TRUE((*old_host)->killed());
  EXPECT_FALSE(token_works(*service, old_token, *old_host));
  // The member sleeps for 600 s and the guard is 10 s, so it cannot end by itself in time. Killing
  // just the host's pid would leave it running and fail here.
  EXPECT_TRUE(member.killed_by_sigkill());
  // killed() is expected at once, but the process ends a little later, so its exit is waited for
  // by pumping io_.
  EXPECT_TRUE(exits(*old_host));
  EXPECT_TRUE(token_works(*service, token_of(*service, *new_host), *new_host));
  EXPECT_EQ(pool().get(key()), *new_host);
  EXPECT_EQ(pool().live_count(), 1u);

  EXPECT_EQ(logs.count("info pi env changed; respawning worktree=" + worktree_.string() + " caller="), 1)
      << logs.text();
  // The caller field names the source file that asked for the change, here this test.
  EXPECT_EQ(logs.count("pool_test.cpp:"), 1) << logs.text();
  EXPECT_EQ(logs.count(R"(diff="changed=[API_TOKEN]")"), 1) << logs.text();
  EXPECT_EQ(logs.count("info retiring pi host pid=" + std::to_string(*(*old_host)->pid()) +
                       " generation=" + (*old_host)->generation_id()),
            1)
      << logs.text();
  // The diff may name the changed variable but must not reveal either value, as variables can hold
  // credentials.
  EXPECT_EQ(logs.text().find("first-value"), std::string::npos);
  EXPECT_EQ(logs.text().find("second-value"), std::string::npos);
}

TEST_F(Pool, ARequestThatDropsTheTeamProviderKeepsTheLiveHost) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> live;
    std::map<std::string, std::string, std::less<>> request;
    // The variable the warning must name. When both are missing, as in the third case, it is the
    // provider alone.
    std::string lost;
  };
  // The second request also adds Y, so another change arriving together with the loss is held back
  // too.
  const std::vector<Case> cases = {
      {"team provider",
       {{"QUORVAL_TEAM_PROVIDER", R"({"name":"team"})"}, {"X", "1"}},
       {{"X", "1"}},
       "QUORVAL_TEAM_PROVIDER"},
      {"gateway token", {{"qv_gateway_token", "gw-token-value"}}, {{"Y", "2"}}, "qv_gateway_token"},
      {"both: the provider is named",
       {{"QUORVAL_TEAM_PROVIDER", "{}"}, {"qv_gateway_token", "gw-token-value"}},
       {},
       "QUORVAL_TEAM_PROVIDER"},
  };
  // Each case gets its own key (fp-0, fp-1, fp-2), because the hosts of earlier cases are still
  // running.
  int index = 0;
  for (const auto& c : cases) {
    const PoolKey k = key("fp-" + std::to_string(index++));
    auto live = pool().ensure_with_env(*shared_, k, env_with(c.live));
    ASSERT_TRUE(live.has_value()) << c.name << ": " << live.error().message();
    keshd::testing::LogCapture logs;
    auto kept = pool().ensure_with_env(*shared_, k, env_with(c.request));
    ASSERT_TRUE(kept.has_value()) << c.name;
    EXPECT_EQ(*kept, *live) << c.name;
    EXPECT_FALSE((*live)->killed()) << c.name;
    // The refused request leaves no trace in the record. A change put off by a turn differs: its
    // new environment is recorded for the next start.
    EXPECT_EQ(pool().recorded_env(k), (*live)->env()) << c.name;
    EXPECT_EQ(
        logs.count("warning pi env change would drop the team provider; keeping the live host worktree="), 1)
        << c.name << logs.text();
    // The spaces on both sides bound the match, so a list of two names in the third case would
    // fail.
    EXPECT_EQ(logs.count(" lost=" + c.lost + " "), 1) << c.name << logs.text();
    EXPECT_EQ(logs.text().find("gw-token-value"), std::string::npos) << c.name;
  }
}

TEST_F(Pool, AChangeDuringATurnWaitsForTheTurnToSettle) {
  auto live = pool().ensure_with_env(*shared_, key(), env_with({{"A", "1"}}));
  ASSERT_TRUE(live.has_value()) << live.error().message();
  // The route must carry the same key as the host: that is how the pool can tell that this host
  // has a turn in flight.
  start_turn("s1", key());

  keshd::testing::LogCapture logs;
  // The caller gets the old host, still running with A=1, while the request's A=2 is kept for its
  // successor.
  auto kept = pool().ensure_with_env(*shared_, key(), env_with({{"A", "2"}}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, *live);
  EXPECT_FALSE((*live)->killed());
  EXPECT_TRUE(pool().is_pending_retire(key()));
  EXPECT_EQ(logs.count("info pi env changed mid-turn; keeping the host until the turn settles worktree="), 1)
      << logs.text();
  EXPECT_EQ(logs.count(R"(diff="changed=[A]")"), 1) << logs.text();

  // Clearing the flag stops nothing by itself; the host goes only when retire_if_pending is called
  // for the key.
  end_turn("s1");
  EXPECT_TRUE(pool().retire_if_pending(key()));
  EXPECT_TRUE((*live)->killed());
  EXPECT_FALSE(pool().is_pending_retire(key()));
  EXPECT_EQ(logs.count("info pi host replaced after its turn settled worktree=" + worktree_.string()), 1);
  EXPECT_EQ(pool().get(key()), nullptr);

  // This call passes no environment, so A=2 can only come from the record made during the turn.
  auto fresh = pool().ensure(*shared_, key());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_NE(*fresh, *live);
  EXPECT_EQ((*fresh)->env().extra.at("A"), "2");
  // The mark went with the old host, so the successor is not retired in turn.
  EXPECT_FALSE(pool().retire_if_pending(key()));
}

TEST_F(Pool, RetireIfPendingLeavesAnUnmarkedHostRunning) {
  auto host = pool().ensure(*shared_, key());
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_FALSE(pool().retire_if_pending(key()));
  EXPECT_FALSE((*host)->killed());
  EXPECT_TRUE((*host)->is_alive());
  EXPECT_EQ(pool().get(key()), *host);
}

TEST_F(Pool, GetForgetsAHostThatDied) {
  auto host = pool().ensure(*shared_, key());
  ASSERT_TRUE(host.has_value()) << host.error().message();
  ::kill(static_cast<pid_t>(*(*host)->pid()), SIGKILL);
  // kill() returns before the process is gone, so the test waits until the host reads as dead
  // before asking the pool.
  ASSERT_TRUE(exits(*host));
  EXPECT_EQ(pool().get(key()), nullptr);
  EXPECT_EQ(pool().live_count(), 0u);
  EXPECT_EQ(pool().any_live(), nullptr);
  // The next ensure starts a new one.
  auto next = pool().ensure(*shared_, key());
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *host);
}

// The result counts the hosts stopped, not those spared: with three hosts and b spared it is 2.
TEST_F(Pool, RefreshSparingStopsAllButTheSparedAndMarksThose) {
  auto service = attach_service();
  const PoolKey a = key("a"), b = key("b"), c = key("c");
  std::map<PoolKey, PiProcessPool::Host> hosts;
  for (const PoolKey& k : {a, b, c}) {
    auto host = pool().ensure(*shared_, k);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    hosts[k] = *host;
  }
  const std::string a_token = token_of(*service, hosts[a]);

  keshd::testing::LogCapture logs;
  EXPECT_EQ(pool().refresh_sparing({b}), 2u);
  EXPECT_TRUE(hosts[a]->killed());
  EXPECT_TRUE(hosts[c]->killed());
  EXPECT_FALSE(hosts[b]->killed());
  EXPECT_FALSE(token_works(*service, a_token, hosts[a]));
  EXPECT_TRUE(pool().is_pending_retire(b));
  EXPECT_FALSE(pool().is_pending_retire(a));
  EXPECT_EQ(logs.count("info pi hosts mid-turn kept; they are replaced when the turn settles spared=1"), 1)
      << logs.text();

  keshd::testing::LogCapture quiet;
  // With nothing spared, an earlier mark does not protect b: it is stopped now, and no line about
  // kept hosts is logged.
  EXPECT_EQ(pool().refresh_sparing({}), 1u);
  EXPECT_TRUE(hosts[b]->killed());
  EXPECT_EQ(quiet.count("mid-turn kept"), 0);
  EXPECT_EQ(pool().live_count(), 0u);
}

// Hosts a and b share a domain but not a worktree, while a and c share a worktree but not a
// domain, so only the domain can explain who is stopped.
TEST_F(Pool, KillDomainStopsOnlyThatDomainsHosts) {
  const auto one = IsolationDomainKey::workspace("one");
  const auto other = IsolationDomainKey::team_actor("team", "actor");
  EXPECT_EQ(pool().kill_domain(one), 0u);

  auto a = pool().ensure(*shared_, key("a", std::nullopt, one));
  auto b = pool().ensure(*shared_, key("b", other_worktree_, one));
  auto c = pool().ensure(*shared_, key("c", std::nullopt, other));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool().kill_domain(IsolationDomainKey::workspace("nobody")), 0u);
  EXPECT_EQ(pool().kill_domain(one), 2u);
  EXPECT_TRUE((*a)->killed());
  EXPECT_TRUE((*b)->killed());
  EXPECT_FALSE((*c)->killed());
  EXPECT_EQ(pool().live_count(), 1u);

  // A host that died by itself is removed but not counted.
  ::kill(static_cast<pid_t>(*(*c)->pid()), SIGKILL);
  ASSERT_TRUE(exits(*c));
  EXPECT_EQ(pool().kill_all(), 0u);
  EXPECT_EQ(pool().get(key("c", std::nullopt, other)), nullptr);
}

TEST_F(Pool, KillExceptAndKillAllClearEveryGeneration) {
  auto service = attach_service();
  auto a = pool().ensure(*shared_, key("a"));
  auto b = pool().ensure(*shared_, key("b"));
  ASSERT_TRUE(a && b);
  const std::string a_token = token_of(*service, *a);
  const std::string b_token = token_of(*service, *b);
  EXPECT_EQ(pool().kill_except({key("b")}), 1u);
  EXPECT_FALSE(token_works(*service, a_token, *a));
  EXPECT_TRUE(token_works(*service, b_token, *b));
  EXPECT_EQ(pool().kill_all(), 1u);
  EXPECT_FALSE(token_works(*service, b_token, *b));
  // Besides refusing the token, the service no longer maps the ended generation to a worktree.
  EXPECT_EQ(service->worktree_of_generation((*b)->generation_id()), std::nullopt);
  EXPECT_EQ(pool().live_count(), 0u);
}

// The times are passed in as offsets from t0, so hours of idling are checked without waiting.
TEST_F(Pool, ReapIdleRetiresHostsIdleForTheWholeTimeout) {
  const auto t0 = PiProcessPool::Clock::now();
  const PoolKey idle = key("idle"), busy = key("busy"), flips = key("flips");
  std::map<PoolKey, PiProcessPool::Host> hosts;
  for (const PoolKey& k : {idle, busy, flips}) {
    auto host = pool().ensure_with_env(*shared_, k, env_with({{"K", "v"}}));
    ASSERT_TRUE(host.has_value()) << host.error().message();
    hosts[k] = *host;
  }
  const std::set<PoolKey> busy_set = {busy};
  // Each call takes the complete set of busy keys, so this one has to repeat "busy" or that host
  // would start to idle.
  const std::set<PoolKey> flips_busy = {busy, flips};

  struct Tick {
    std::chrono::seconds at;
    const std::set<PoolKey>* busy;
    std::size_t retired;
  };
  // First sighting starts the idle time; 600 s later the host goes. "flips"
  // is busy from 500 s to 600 s, so its idle time starts again at 700 s.
  const std::vector<Tick> ticks = {
      {0s, &busy_set, 0},   {500s, &flips_busy, 0}, {599s, &flips_busy, 0}, {600s, &flips_busy, 1},
      {700s, &busy_set, 0}, {1299s, &busy_set, 0},  {1300s, &busy_set, 1},  {5000s, &busy_set, 0},
  };
  // The limit is inclusive: "flips" counts from 700 s, so 1299 s gives 599 s and keeps it, while
  // 1300 s gives exactly 600 s and retires it. The ticks must stay in ascending order, since each
  // call builds on the sightings before it.
  for (const Tick& tick : ticks) {
    EXPECT_EQ(pool().reap_idle(*tick.busy, t0 + tick.at, 600s), tick.retired) << tick.at.count();
    // The count alone does not tell which host went, so the handles are checked at this tick.
    if (tick.at == 600s) {
      EXPECT_TRUE(hosts[idle]->killed());
      EXPECT_FALSE(hosts[flips]->killed());
    }
  }
  EXPECT_TRUE(hosts[flips]->killed());
  EXPECT_FALSE(hosts[busy]->killed());
  EXPECT_EQ(pool().live_count(), 1u);
  // Records of keys without a host and not busy are pruned.
  EXPECT_EQ(pool().recorded_env(idle), std::nullopt);
  EXPECT_EQ(pool().recorded_env(flips), std::nullopt);
  EXPECT_TRUE(pool().recorded_env(busy).has_value());
}

TEST_F(Pool, ReapIdleDropsDeadHostsAndTheirMarks) {
  auto host = pool().ensure_with_env(*shared_, key(), env_with({{"A", "1"}}));
  ASSERT_TRUE(host.has_value());
  start_turn("s1", key());
  // This request during the turn sets the mark that the reaping has to clear.
  ASSERT_TRUE(pool().ensure_with_env(*shared_, key(), env_with({{"A", "2"}})).has_value());
  ASSERT_TRUE(pool().is_pending_retire(key()));
  end_turn("s1");
  ::kill(static_cast<pid_t>(*(*host)->pid()), SIGKILL);
  ASSERT_TRUE(exits(*host));
  // A start later than now counts as no idle time.
  EXPECT_EQ(pool().reap_idle({}, PiProcessPool::Clock::now() - 1h, 600s), 0u);
  // The dead host is not counted as retired, yet its mark and its record are both dropped.
  EXPECT_FALSE(pool().is_pending_retire(key()));
  EXPECT_EQ(pool().recorded_env(key()), std::nullopt);
}

TEST_F(Pool, AFailedSpawnLeavesTheKeyWithoutAHost) {
  auto host = pool().ensure_with_env(*shared_, key(), env_with({{"A", "1"}}));
  ASSERT_TRUE(host.has_value());
  // Saving the configuration is enough: the next ensure for the key works from the new launch
  // settings.
  configure({.node = (temp_.home() / "no-node" / "bin" / "node").string(),
             .package_root = fake_package_.string(),
             .session_host = "rpc"});
  // The launch changed: the live host goes, and its successor cannot start.
  auto failed = pool().ensure(*shared_, key());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "agent error: agent_binary_missing(pi): managed Node.js (" +
                                          (temp_.home() / "no-node" / "bin" / "node").string() +
                                          ") not found; run `keshd install-pi`");
  EXPECT_TRUE((*host)->killed());
  EXPECT_EQ(pool().get(key()), nullptr);
  // The record outlives the failed start, so a later ensure still has A=1 to start from.
  EXPECT_EQ(pool().recorded_env(key()), (*host)->env());
}

// The catalog's environment is only a fallback: a live host comes first, then the recorded
// environment, then the one passed in.
TEST_F(Pool, EnsureForCatalogKeepsWhatIsThere) {
  auto live = pool().ensure_with_env(*shared_, key(), env_with({{"A", "1"}}));
  ASSERT_TRUE(live.has_value());
  // The differing value of A neither replaces the live host nor changes its record.
  auto same = pool().ensure_for_catalog(*shared_, key(), env_with({{"A", "other"}}));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *live);
  EXPECT_EQ(pool().recorded_env(key())->extra.at("A"), "1");

  // No live host, a record: the record stays and starts the host.
  ASSERT_EQ(pool().kill_all(), 1u);
  // kill_all removed the host but not its record, unlike reap_idle, which prunes the records of
  // keys that have no host and are not busy.
  auto restarted = pool().ensure_for_catalog(*shared_, key(), env_with({{"A", "other"}}));
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ((*restarted)->env().extra.at("A"), "1");

  // No record at all: the catalog's environment.
  auto fresh = pool().ensure_for_catalog(*shared_, key("new"), env_with({{"B", "2"}}));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->env().extra.at("B"), "2");
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
