/*
 * Puts a table of logins through begin, host records, polls and removal, and checks the snapshots
 * it gives and the time limits it applies. A typical test registers a login with `start`, passes
 * host records in through `feed` and reads the result with `poll`. Time comes from the fixture's
 * `clock_`, so a case can stand one millisecond short of a limit without waiting. Timed cases call
 * `reset_registry` first, so that no earlier login can hold off a begin. Later tests use real
 * threads and, at the end, the process-wide table.
 */
#include "runtime/pi_rpc/login/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorval/records/json.hpp"
#include "runtime/pi_rpc/login/login_fixture.hpp"
#include "runtime/pi_rpc/login/records.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

using namespace std::chrono_literals;

// The case tables hold functions that take this class by reference. They are written inside
// classes TEST_F derives from it, and C++ refuses a protected member reached through a reference
// to the base, so what the cases touch has to be public.
class LoginRegistryTest : public LoginFixture {};

std::string text_of(const LoginSnapshot& snapshot) {
  return quorval::records::to_json(snapshot);
}

TEST_F(LoginRegistryTest, ASnapshotWritesEveryKeyInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(LoginRegistryTest&)> records;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"fresh login", [](LoginRegistryTest&) {},
       R"({"provider_id":"anthropic","status":"running","events":[],"cursor":0,"prompt":null,"error":null,)"
       R"("refresh_error":null})"},
      {"events and a question",
       [](LoginRegistryTest& t) {
         // The keys come as url, b, a, and the expected text keeps that order, so sorting them on
         // the way would fail the case.
         t.feed(t.host_a_, "auth_event",
                R"({"loginId":"L","event":{"url":"https://x.invalid","b":1,"a":2}})");
         t.feed(t.host_a_, "auth_prompt", R"({"loginId":"L","promptId":"p1","prompt":{"message":"Code?"}})");
       },
       R"({"provider_id":"anthropic","status":"running","events":[{"url":"https://x.invalid","b":1,"a":2}],)"
       R"("cursor":1,"prompt":{"prompt_id":"p1","prompt":{"message":"Code?"}},"error":null,"refresh_error":null})"},
      {"a question without a prompt object",
       [](LoginRegistryTest& t) { t.feed(t.host_a_, "auth_prompt", R"({"loginId":"L","promptId":"p1"})"); },
       R"({"provider_id":"anthropic","status":"running","events":[],"cursor":0,)"
       R"("prompt":{"prompt_id":"p1","prompt":null},"error":null,"refresh_error":null})"},
      {"succeeded with a refresh error",
       [](LoginRegistryTest& t) {
         // A refresh error does not spoil a success: the status is succeeded, `error` stays null
         // and the text lands in `refresh_error`.
         t.feed(t.host_a_, "auth_login_end",
                R"({"loginId":"L","success":true,"refreshError":"model catalog refresh timed out"})");
       },
       R"({"provider_id":"anthropic","status":"succeeded","events":[],"cursor":0,"prompt":null,"error":null,)"
       R"("refresh_error":"model catalog refresh timed out"})"},
      {"failed",
       [](LoginRegistryTest& t) {
         t.feed(t.host_a_, "auth_login_end", R"({"loginId":"L","success":false,"error":"Invalid code"})");
       },
       R"({"provider_id":"anthropic","status":"failed","events":[],"cursor":0,"prompt":null,)"
       R"("error":"Invalid code","refresh_error":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start("L", "anthropic", host_a_);
    c.records(*this);
    EXPECT_EQ(text_of(poll("L")), c.json);
    // The cases reuse the id L and the same provider with the clock standing still, so a login
    // left running here would hold off the next start.
    registry_->unregister("L");
  }
}

TEST_F(LoginRegistryTest, APollReturnsTheEventsFromItsCursorAndTheCountAsTheNext) {
  start("L", "anthropic", host_a_);
  for (const char* record : {R"({"loginId":"L","event":"e0"})", R"({"loginId":"L","event":"e1"})",
                             R"({"loginId":"L","event":"e2"})"})
    feed(host_a_, "auth_event", record);

  struct Case {
    std::uint64_t cursor;
    std::vector<JsonValue> events;
  };
  // Three events are stored, so cursor 1 gives e1 and e2, and the next cursor is 3. A cursor at or
  // past the end gives an empty list and the real count, not the cursor sent in; the largest value
  // shows that nothing wraps round.
  const std::vector<Case> cases = {
      {0, {"e0", "e1", "e2"}},
      {1, {"e1", "e2"}},
      {2, {"e2"}},
      {3, {}},
      {4, {}},
      {std::numeric_limits<std::uint64_t>::max(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    const LoginSnapshot snapshot = poll("L", c.cursor);
    EXPECT_EQ(snapshot.events, c.events);
    EXPECT_EQ(snapshot.cursor, 3u);
  }

  // A poll from the count it was given sees only what came since.
  const std::uint64_t next = poll("L").cursor;
  feed(host_a_, "auth_event", R"({"loginId":"L","event":"e3"})");
  const LoginSnapshot later = poll("L", next);
  EXPECT_EQ(later.events, std::vector<JsonValue>{"e3"});
  EXPECT_EQ(later.cursor, 4u);
}

// `begin` holds off a second login of a provider while its running login
// shows activity younger than 10 s; otherwise both stay registered.
TEST_F(LoginRegistryTest, ASecondLoginOfAProviderWaitsForTheFirstToGoQuiet) {
  struct Case {
    const char* name;
    std::function<void(LoginRegistryTest&)> between;  // after the first begin
    bool held_off;
  };
  // What counts is the time since the last activity, not since the begin: polled at 5 s and asked
  // at 14 s, the first login has been quiet for 9 s and still holds off the second. A login that
  // finished, failed or was removed frees its provider at once, without the clock moving.
  const std::vector<Case> cases = {
      {"at once", [](LoginRegistryTest&) {}, true},
      {"9.999 s later", [](LoginRegistryTest& t) { t.clock_.advance(9999ms); }, true},
      {"10 s later", [](LoginRegistryTest& t) { t.clock_.advance(10s); }, false},
      {"14 s later, polled at 5 s",
       [](LoginRegistryTest& t) {
         t.clock_.advance(5s);
         t.poll("first");
         t.clock_.advance(9s);
       },
       true},
      {"17 s later, a host record at 8 s",
       [](LoginRegistryTest& t) {
         t.clock_.advance(8s);
         t.feed(t.host_a_, "auth_event", R"({"loginId":"first","event":null})");
         t.clock_.advance(9s);
       },
       true},
      {"the first finished",
       [](LoginRegistryTest& t) {
         t.feed(t.host_a_, "auth_login_end", R"({"loginId":"first","success":false})");
       },
       false},
      {"the first failed with its host",
       [](LoginRegistryTest& t) { t.registry_->fail_on_host_exit(t.host_a_, kHostExitedDuringLogin); },
       false},
      {"the first was unregistered", [](LoginRegistryTest& t) { t.registry_->unregister("first"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry();
    start("first", "anthropic", host_a_);
    c.between(*this);
    const std::optional<std::string> second = registry_->begin("second", "anthropic");
    if (c.held_off) {
      EXPECT_EQ(second, "first");
      EXPECT_EQ(registry_->poll("second", 0), std::nullopt) << "nothing registered";
    } else {
      EXPECT_EQ(second, std::nullopt);
      EXPECT_EQ(poll("second").status, LoginStatus::Running);
    }
  }
}

TEST_F(LoginRegistryTest, OnlyTheSameProviderHoldsOffABegin) {
  start("first", "anthropic", host_a_);
  EXPECT_EQ(registry_->begin("other", "openai"), std::nullopt);
  EXPECT_EQ(registry_->begin("case", "Anthropic"), std::nullopt) << "provider ids compare exactly";
  EXPECT_EQ(registry_->begin("spaced", " anthropic"), std::nullopt);
  EXPECT_EQ(registry_->begin("again", "anthropic"), "first");
  EXPECT_EQ(registry_->size(), 4u);
}

// Old logins go at the next begin: 120 s after they finished, or after
// 3600 s without activity while running. Until then they answer polls.
TEST_F(LoginRegistryTest, ABeginPrunesOldLoginsAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::function<void(LoginRegistryTest&)> end;  // at the start instant, or not at all
    std::chrono::steady_clock::duration later;
    bool kept;
  };
  const auto succeed = [](LoginRegistryTest& t) {
    t.feed(t.host_a_, "auth_login_end", R"({"loginId":"old","success":true})");
  };
  const auto fail_with_host = [](LoginRegistryTest& t) {
    t.registry_->fail_on_host_exit(t.host_a_, kHostExitedDuringLogin);
  };
  const auto keep_running = [](LoginRegistryTest&) {};
  // Both limits are inclusive: at exactly 120 s or 3600 s the login goes, one millisecond earlier
  // it stays. The clock does not move between the start and `end`, so `later` is also the time
  // since the finish.
  const std::vector<Case> cases = {
      {"finished 119 s ago", succeed, 119s, true},
      {"finished 119.999 s ago", succeed, 119999ms, true},
      {"finished 120 s ago", succeed, 120s, false},
      {"failed with its host 119 s ago", fail_with_host, 119s, true},
      {"failed with its host 120 s ago", fail_with_host, 120s, false},
      {"running, quiet 3599.999 s", keep_running, 3599999ms, true},
      {"running, quiet 3600 s", keep_running, 3600s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry();
    start("old", "anthropic", host_a_);
    c.end(*this);
    clock_.advance(c.later);
    // Polling is activity, so the running cases look without polling.
    EXPECT_EQ(registry_->size(), 1u) << "nothing is pruned before a begin";
    EXPECT_EQ(registry_->begin("new", "openai"), std::nullopt);
    EXPECT_EQ(registry_->poll("old", 0).has_value(), c.kept);
  }
}

// A running login's quiet hour counts from its last poll or host record.
TEST_F(LoginRegistryTest, ActivityPutsOffThePruningOfARunningLogin) {
  struct Case {
    const char* name;
    std::function<void(LoginRegistryTest&)> touch;
  };
  const std::vector<Case> cases = {
      {"a poll", [](LoginRegistryTest& t) { t.poll("old"); }},
      {"an event", [](LoginRegistryTest& t) { t.feed(t.host_a_, "auth_event", R"({"loginId":"old"})"); }},
      {"a question",
       [](LoginRegistryTest& t) { t.feed(t.host_a_, "auth_prompt", R"({"loginId":"old","promptId":"p"})"); }},
      {"a question withdrawn",
       [](LoginRegistryTest& t) {
         // No question is open and the id names none, yet the record counts as activity: what
         // matters is that it is for this login, not that it changes something.
         t.feed(t.host_a_, "auth_prompt_cancel", R"({"loginId":"old","promptId":"other"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry();
    start("old", "anthropic", host_a_);
    clock_.advance(3000s);
    c.touch(*this);
    clock_.advance(3599s);
    // The last touch was at 3000 s, so at 6599 s the login has been quiet for 3599 s and is kept,
    // though it began well over an hour ago. One second later the quiet time is 3600 s and the
    // next begin removes it.
    EXPECT_EQ(registry_->begin("new", "openai"), std::nullopt);
    EXPECT_EQ(registry_->size(), 2u) << "touched 3599 s ago";
    clock_.advance(1s);
    EXPECT_EQ(registry_->begin("newer", "google"), std::nullopt);
    EXPECT_EQ(registry_->poll("old", 0), std::nullopt) << "touched 3600 s ago";
  }
}

TEST_F(LoginRegistryTest, AFinishedLoginAnswersPollsUntilABeginPrunesIt) {
  start("old", "anthropic", host_a_);
  feed(host_a_, "auth_login_end", R"({"loginId":"old","success":true})");
  clock_.advance(1h);
  // A poll does not prolong a finished login's life: the begin right after it still removes it,
  // since its 120 s count from the finish.
  EXPECT_EQ(poll("old").status, LoginStatus::Succeeded);
  EXPECT_EQ(registry_->begin("new", "anthropic"), std::nullopt);
  EXPECT_EQ(registry_->poll("old", 0), std::nullopt);
}

TEST_F(LoginRegistryTest, UnknownLoginIdsReadAsAbsentAndAreOtherwiseIgnored) {
  start("known", "anthropic", host_a_);
  EXPECT_EQ(registry_->poll("unknown", 0), std::nullopt);
  registry_->attach_client("unknown", host_b_);
  registry_->unregister("unknown");
  // True means the record was one for logins, even when its id is unknown; the agent_start record
  // in the next test gives false.
  EXPECT_TRUE(feed(host_a_, "auth_event", R"({"loginId":"unknown","event":1})"));
  EXPECT_EQ(registry_->size(), 1u);
  EXPECT_EQ(registry_->poll("unknown", 0), std::nullopt);
  EXPECT_TRUE(poll("known").events.empty());
}

TEST_F(LoginRegistryTest, AnUnregisteredLoginIsGoneAndHoldsOffNothing) {
  start("L", "anthropic", host_a_);
  registry_->unregister("L");
  EXPECT_EQ(registry_->poll("L", 0), std::nullopt);
  EXPECT_FALSE(feed(host_a_, "agent_start", R"({"loginId":"L"})"));
  EXPECT_EQ(registry_->begin("M", "anthropic"), std::nullopt);
}

// Of many simultaneous begins for one provider exactly one registers; the
// others are told its id.
TEST_F(LoginRegistryTest, SimultaneousBeginsForOneProviderRegisterOneLogin) {
  constexpr int kThreads = 8;
  std::vector<std::optional<std::string>> answers(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load())
        std::this_thread::yield();
      // Each thread writes its own element of a vector that is not resized meanwhile, so no lock
      // is needed, and the joins make the answers visible to this thread.
      answers[i] = registry_->begin("login-" + std::to_string(i), "anthropic");
    });
  }
  go = true;
  for (std::thread& thread : threads)
    thread.join();

  std::set<std::string> winners;
  for (int i = 0; i < kThreads; ++i)
    if (!answers[i]) winners.insert("login-" + std::to_string(i));
  // This has to stop the test on failure, because the loop below reads the first winner.
  ASSERT_EQ(winners.size(), 1u);
  // The winner's own answer is empty, so value_or puts in its id and all eight answers compare
  // against one name.
  for (const auto& answer : answers)
    EXPECT_EQ(answer.value_or(*winners.begin()), *winners.begin());
  EXPECT_EQ(registry_->size(), 1u);
}

// Records arriving from one thread while another polls: every event is
// kept once, in order, and every poll sees a consistent prefix.
TEST_F(LoginRegistryTest, EventsRecordedWhilePollingAreNeitherLostNorTorn) {
  start("L", "anthropic", host_a_);
  constexpr int kEvents = 2000;
  std::thread writer([this] {
    for (int i = 0; i < kEvents; ++i) {
      Json record = {{"loginId", "L"}, {"event", i}};
      registry_->handle_host_event("auth_event", record, host_a_);
    }
  });
  std::uint64_t cursor = 0;
  std::vector<JsonValue> seen;
  while (seen.size() < kEvents) {
    const LoginSnapshot snapshot = poll("L", cursor);
    // The cursor must move by exactly the number of events returned: from 10 with 5 events it
    // becomes 15. A larger step would skip events in the next poll, a smaller one would repeat
    // them.
    ASSERT_EQ(snapshot.cursor, cursor + snapshot.events.size());
    seen.insert(seen.end(), snapshot.events.begin(), snapshot.events.end());
    cursor = snapshot.cursor;
  }
  writer.join();
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(seen[i], i);
}

TEST(LoginRegistryProcessTest, TheProcessRegistryIsOneTable) {
  LoginRegistry& first = registry();
  EXPECT_EQ(&first, &registry());
  EXPECT_EQ(first.begin("process-registry-test", "process-test-provider"), std::nullopt);
  EXPECT_TRUE(registry().poll("process-registry-test", 0).has_value());
  // The table outlives this test; a login left running in it would hold off the same begin if the
  // test ran again in this process.
  registry().unregister("process-registry-test");
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::login
