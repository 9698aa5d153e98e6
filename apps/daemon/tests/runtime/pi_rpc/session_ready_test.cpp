/*
 * Checks how ensure_session_ready gets a session usable on its host process: which requests it
 * sends, which session it evicts once the cap is reached, and what it refuses. The helpers open
 * sessions through a bench, then rewrite open_sessions to fix last-use times and the routes to
 * mark sessions busy, each under its own mutex. Where requests are counted, inputs_until_ping is
 * awaited once before the call to drain the setup traffic and once after it to collect what the
 * call sent. Log counts are read after run_awaitable has returned.
 */
#include "runtime/pi_rpc/session_ready.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/loop_bench.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;
using process::PiSessionMode;
using testing::current_executor;
using testing::id_of;
using testing::LoopBench;
using testing::TestHost;
using testing::TestSession;
using Clock = process::PiProcess::Clock;

// Eight sessions open on the host, the first one used longest ago; a ninth
// one routed but not open.
struct FullHost {
  std::vector<TestSession> open;
  TestSession ninth;
};

// Opens one session more than the cap, then takes the ninth out of open_sessions by hand. Its
// route stays, so ensure_session_ready can find it but has to reopen it, and the host is already
// full at that point.
asio::awaitable<FullHost> fill(LoopBench& bench, TestHost& host) {
  std::vector<TestSession> open;
  for (std::size_t i = 0; i < kHostSessionCap; ++i)
    open.push_back(co_await bench.open_session(host));
  TestSession ninth = co_await bench.open_session(host);
  // Fixed times make the eviction order certain: open[0] was last used 60 minutes ago, open[1] 59
  // and open[7] 53. Times left over from opening would lie too close together to read as an
  // intended order.
  const Clock::time_point start = Clock::now() - std::chrono::hours(1);
  {
    // The block ends before the next co_await, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(host.process()->open_sessions_mutex);
    host.process()->open_sessions.erase(ninth.id);
    for (std::size_t i = 0; i < open.size(); ++i)
      host.process()->open_sessions[open[i].id] = start + std::chrono::minutes(i);
  }
  // Drains the open requests sent above, so that the next call returns just what the code under
  // test sends.
  co_await host.inputs_until_ping();
  FullHost full{std::move(open), std::move(ninth)};
  co_return full;
}

// Marks a session busy. The id must already have a route, because at() throws for one that is
// missing.
void set_in_turn(LoopBench& bench, const std::string& session_id) {
  std::lock_guard lock(bench.shared().routes_mutex);
  bench.shared().routes.at(session_id).in_turn = true;
}

// Locks open_sessions_mutex itself, so call it before taking that lock in the same scope.
std::size_t open_count(TestHost& host) {
  std::lock_guard lock(host.process()->open_sessions_mutex);
  return host.process()->open_sessions.size();
}

TEST(PiEnsureSessionReady, AFullHostClosesItsLeastRecentlyUsedIdleSessionFirst) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/full", PiSessionMode::Host);
    FullHost full = co_await fill(bench, *host);
    // With open[0] busy, the choice has to fall on open[1], the next oldest.
    set_in_turn(bench, full.open[0].id);  // the oldest is busy

    const auto ready = co_await ensure_session_ready(bench.shared(), full.ninth.id);
    EXPECT_TRUE(ready.has_value() && *ready == host->process());
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    // ASSERT macros contain a plain return, which a coroutine does not allow. The check is
    // therefore an EXPECT, with an if guarding the indexing below.
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      // The close must come before the open. Request ids are not known in advance, so each is read
      // back from the line it belongs to and the rest is compared literally.
      EXPECT_EQ(lines[0], R"({"type":"close_session","sessionId":")" + full.open[1].id + R"(","id":")" +
                              id_of(lines[0]) + R"("})");
      EXPECT_EQ(lines[1], R"({"type":"open_session","sessionPath":")" + full.ninth.file + R"(","id":")" +
                              id_of(lines[1]) + R"("})");
    }
    std::lock_guard lock(host->process()->open_sessions_mutex);
    // Eight open, one evicted, one opened: the count is back at the cap.
    EXPECT_EQ(host->process()->open_sessions.size(), kHostSessionCap);
    EXPECT_FALSE(host->process()->open_sessions.contains(full.open[1].id));
    EXPECT_TRUE(host->process()->open_sessions.contains(full.ninth.id));
    // The evicted session keeps its route.
    EXPECT_TRUE(bench.route_of(full.open[1].id).has_value());
  }());
  EXPECT_EQ(log.count("info pi idle session evicted from host (over cap) session_id=pi:/"), 1);
}

TEST(PiEnsureSessionReady, SessionsInATurnAreNeverEvicted) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/all-busy", PiSessionMode::Host);
    FullHost full = co_await fill(bench, *host);
    for (const TestSession& session : full.open)
      set_in_turn(bench, session.id);
    const auto ready = co_await ensure_session_ready(bench.shared(), full.ninth.id);
    EXPECT_TRUE(ready.has_value());
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    EXPECT_EQ(lines.size(), 1u);  // open_session only
    // The cap gives way when no session is idle: nothing is closed and the host ends up with nine
    // open.
    EXPECT_EQ(open_count(*host), kHostSessionCap + 1);
  }());
  EXPECT_EQ(log.count("evicted"), 0);
}

TEST(PiEnsureSessionReady, AnUnroutedOpenSessionIsACandidateAndAFailedCloseStillEvicts) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/ghost", PiSessionMode::Host, {"fail-on=close_session"});
    FullHost full = co_await fill(bench, *host);
    {
      // Swapping open[7] for the ghost keeps the count at eight, so one eviction is due. The ghost
      // has no route that could mark it busy, and at two hours it is older than open[0] at one
      // hour.
      std::lock_guard lock(host->process()->open_sessions_mutex);
      host->process()->open_sessions.erase(full.open[7].id);
      host->process()->open_sessions["pi:/s/ghost.jsonl"] = Clock::now() - std::chrono::hours(2);
    }
    const auto ready = co_await ensure_session_ready(bench.shared(), full.ninth.id);
    EXPECT_TRUE(ready.has_value());
    std::lock_guard lock(host->process()->open_sessions_mutex);
    EXPECT_FALSE(host->process()->open_sessions.contains("pi:/s/ghost.jsonl"));
    // The host rejects the close, yet the entry is dropped all the same, giving 8 - 1 + 1. The log
    // shows both the failed close and the eviction.
    EXPECT_EQ(host->process()->open_sessions.size(), kHostSessionCap);
  }());
  EXPECT_EQ(log.count("warning pi idle session close failed session_id=pi:/s/ghost.jsonl error="), 1);
  EXPECT_EQ(log.count("info pi idle session evicted from host (over cap) session_id=pi:/s/ghost.jsonl"), 1);
}

TEST(PiEnsureSessionReady, RefusesASessionTheHostOpensUnderAnotherId) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/renamed", PiSessionMode::Host);
    TestSession real = co_await bench.open_session(*host);
    // The route pairs the expected id with a file that the host knows under real.id, so the reply
    // to the reopen names a different session.
    TestSession renamed = bench.route("pi:/s/expected.jsonl", real.file, host->key());
    const std::size_t before = open_count(*host);

    const auto ready = co_await ensure_session_ready(bench.shared(), renamed.id);
    EXPECT_FALSE(ready.has_value());
    if (!ready) {
      EXPECT_EQ(ready.error().message(), "agent error: pi host reopened " + real.file + " as " + real.id +
                                             ", expected pi:/s/expected.jsonl");
    }
    // The refusal must leave no trace: the count is unchanged and the expected id was not recorded
    // as open.
    EXPECT_EQ(open_count(*host), before);
    std::lock_guard lock(host->process()->open_sessions_mutex);
    EXPECT_FALSE(host->process()->open_sessions.contains(renamed.id));
  }());
}

TEST(PiEnsureSessionReady, AnOpenOrCurrentSessionNeedsNoHostRequest) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto multi = bench.add_host("/work/open", PiSessionMode::Host);
    auto single = bench.add_host("/work/current", PiSessionMode::LegacyRpc);
    TestSession open = co_await bench.open_session(*multi);
    TestSession current = co_await bench.open_session(*single);
    {
      std::lock_guard lock(multi->process()->open_sessions_mutex);
      // The earliest default time lets the last check tell whether the call refreshed the last
      // use.
      multi->process()->open_sessions[open.id] = Clock::time_point{};
    }
    co_await multi->inputs_until_ping();
    co_await single->inputs_until_ping();

    const auto on_multi = co_await ensure_session_ready(bench.shared(), open.id);
    const auto on_single = co_await ensure_session_ready(bench.shared(), current.id);
    EXPECT_TRUE(on_multi.has_value() && on_single.has_value());
    const std::vector<std::string> multi_lines = co_await multi->inputs_until_ping();
    const std::vector<std::string> single_lines = co_await single->inputs_until_ping();
    EXPECT_TRUE(multi_lines.empty());
    EXPECT_TRUE(single_lines.empty());
    const auto unknown = co_await ensure_session_ready(bench.shared(), "pi:/s/unknown.jsonl");
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error().message(), "agent error: unknown pi session pi:/s/unknown.jsonl");
    }

    std::lock_guard lock(multi->process()->open_sessions_mutex);
    // If the entry were gone, operator[] would insert a default time, and the strict comparison
    // would fail then too.
    EXPECT_GT(multi->process()->open_sessions[open.id], Clock::time_point{}) << "its last use is now";
  }());
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
