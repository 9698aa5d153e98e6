// The offline restart planner against a scripted team cloud and a real
// runtime manager: which sessions get a plan, what the plan holds, how the
// session list is paged, and how many sessions are planned at once.

#include "daemon/server/offline_restart/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "backend/records/sessions.hpp"
#include "daemon/server/offline_restart/fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::offline_restart {
namespace {

namespace asio = boost::asio;
using backend::BackendError;
using backend::records::BackendSessionAndParticipants;
using backend::records::StoredMessage;
using keshd::testing::drive;
using keshd::testing::LogCapture;
using keshd::testing::spawn;
using testing::kAgent;
using testing::message;

using Messages = std::vector<StoredMessage>;
using Fork = std::pair<std::string, std::string>;

// Without a fork both parent fields keep their defaults, and the planner then leaves the plan's
// fork empty.
BackendSessionAndParticipants session_row(std::optional<Fork> fork) {
  BackendSessionAndParticipants row;
  row.session.session_id = "s1";
  if (fork) {
    row.session.parent_session_id = fork->first;
    row.session.thread_root_message_id = fork->second;
  }
  return row;
}

// The defaults match the default answers of the Cases table (ws-1, parent and root), so a case
// names only what differs from them.
OfflineRestartPlan plan(std::size_t unread, std::string workspace_id = "ws-1",
                        std::optional<Fork> fork = Fork{"parent", "root"}) {
  return OfflineRestartPlan{"s1", std::move(workspace_id), kesh::AgentType::AGENT_TYPE_PI, unread,
                            std::move(fork)};
}

// A cloud whose session list comes page by page, and whose cursor fetch
// takes a while per session so several sessions are planned at once.
class PagedCloud : public keshd::testing::FakeBackend {
 public:
  // Handed out in the order of the requests, whatever cursor is asked for; an entry may be an
  // error, to make that page fail.
  std::vector<std::expected<backend::ActorSessionPage, BackendError>> pages;
  std::vector<std::string> asked;  // "cursor/limit" per page asked
  // Sessions that get_session_binding reports as bound to a gateway; other sessions have no
  // binding.
  std::set<std::string> chat_bound;
  // How long the cursor fetch of a session takes; a session without an entry waits zero
  // milliseconds.
  std::map<std::string, std::chrono::milliseconds> cursor_delay;
  // Plain ints are enough because the coroutines that change them run on the one io_context that
  // the test drives.
  int in_flight = 0;
  int most_in_flight = 0;

  backend::Pending<backend::ActorSessionPage> list_actor_session_ids(std::string_view,
                                                                     std::optional<std::string_view> cursor,
                                                                     std::uint32_t limit) override {
    // Recorded before the bounds check, so the size is the request's number counted from one: the
    // first request makes it 1 and gets pages[0].
    asked.push_back(std::string(cursor.value_or("<none>")) + "/" + std::to_string(limit));
    // A request past the scripted pages gets an error instead of an index out of range, and it
    // still shows in asked.
    if (asked.size() > pages.size()) co_return std::unexpected(not_set_up("list_actor_session_ids"));
    co_return pages[asked.size() - 1];
  }

  backend::Pending<std::optional<std::string>> fetch_session_cursor(std::string_view session_id,
                                                                    std::string_view) override {
    // Counted up before the wait and down after it. While one fetch is suspended on its timer,
    // others can enter, so the peak is the number of sessions whose fetches overlap.
    ++in_flight;
    most_in_flight = std::max(most_in_flight, in_flight);
    asio::steady_timer timer(co_await asio::this_coro::executor, cursor_delay[std::string(session_id)]);
    co_await timer.async_wait(asio::use_awaitable);
    --in_flight;
    co_return std::optional<std::string>("m0");
  }

  backend::Pending<std::optional<std::string>> get_session_binding(std::string_view session_id) override {
    if (chat_bound.contains(std::string(session_id))) co_return std::optional<std::string>("discord:chan");
    co_return std::optional<std::string>();
  }
};

backend::ActorSessionPage page(std::vector<std::string> ids, std::optional<std::string> next) {
  backend::ActorSessionPage out;
  for (std::string& id : ids)
    out.first.push_back(backend::ActorSessionRef{std::move(id), std::nullopt});
  out.second = std::move(next);
  return out;
}

// The planner comes back by value and the tests call it as a temporary. It lives to the end of the
// full expression, which includes drive, so the coroutine still has its planner while it runs.
// Splitting such a line, with the spawn in one statement and the drive in the next, would leave
// the coroutine with a destroyed planner.
template <class Cloud>
OfflineRestartPlanner planner_of(testing::World<Cloud>& world, std::optional<std::string> team = "team-1") {
  return OfflineRestartPlanner(std::string(kAgent), std::move(team), world.cloud, world.manager);
}

// One session, every cloud answer scripted; the log is checked by the
// events it must hold.
TEST(OfflineRestartPlanSession, Cases) {
  // Only m1 mentions the agent, yet the plan expects 2 unread: once a mention is unanswered, bob's
  // plain message counts as well.
  const Messages unanswered{message("m1", "alice", {std::string(kAgent)}), message("m2", "bob")};
  // The defaults describe a session whose lookups succeed. A case that leaves out expected demands
  // that no plan is made, and one that leaves out log demands that nothing is logged.
  struct Case {
    std::string name;
    std::expected<std::optional<std::string>, BackendError> cursor = std::optional<std::string>("m0");
    std::expected<std::optional<std::string>, BackendError> binding = std::optional<std::string>();
    std::expected<Messages, BackendError> messages;
    std::expected<std::optional<std::string>, BackendError> workspace = std::optional<std::string>("ws-1");
    std::expected<BackendSessionAndParticipants, BackendError> session = session_row(Fork{"parent", "root"});
    std::optional<OfflineRestartPlan> expected;
    std::vector<std::string> log;
  };
  const BackendError down = BackendError::auth("no token");
  // The failures differ in weight. Without the cursor or the messages there is no plan. A failed
  // binding lookup counts as not chat-bound, a failed workspace lookup gives an empty workspace id
  // without a log line, and a failed participants fetch only drops the fork. In the case with a
  // newer mention three messages came but 2 are unread, one of the three being the agent's own.
  const std::vector<Case> cases{
      {.name = "unanswered mention", .messages = unanswered, .expected = plan(2)},
      {.name = "answered mention",
       .messages =
           Messages{message("m1", "alice", {std::string(kAgent)}), message("m2", std::string(kAgent))}},
      {.name = "answered mention, then a message without one",
       .messages = Messages{message("m1", "alice", {std::string(kAgent)}), message("m2", std::string(kAgent)),
                            message("m3", "bob")}},
      {.name = "no mention", .messages = Messages{message("m1", "alice"), message("m2", "bob", {"carol"})}},
      {.name = "the agent mentioning itself",
       .messages = Messages{message("m1", std::string(kAgent), {std::string(kAgent)})}},
      {.name = "a newer mention after an answered one",
       .messages = Messages{message("m1", "alice", {std::string(kAgent)}), message("m2", std::string(kAgent)),
                            message("m3", "bob", {"x", std::string(kAgent)})},
       .expected = plan(2)},
      {.name = "no messages", .messages = Messages{}},
      {.name = "chat-bound session",
       .binding = std::optional<std::string>("discord:chan"),
       .messages = unanswered,
       .log = {"info plan_auto_restart_offline_sessions: skipping chat-bound session; its gateway answers it "
               "session_id=s1"}},
      {.name = "binding lookup failed",
       .binding = std::unexpected(down),
       .messages = unanswered,
       .expected = plan(2),
       .log = {"warning session gateway binding lookup failed; treating it as not chat-bound session_id=s1 "
               "error=\"auth error: no token\""}},
      {.name = "cursor fetch failed",
       .cursor = std::unexpected(down),
       .messages = unanswered,
       .log = {"warning plan_auto_restart_offline_sessions: fetch_session_cursor failed e=\"auth error: no "
               "token\" session_id=s1"}},
      {.name = "messages fetch failed",
       .messages = std::unexpected(down),
       .log = {"warning plan_auto_restart_offline_sessions: messages_after_cursor failed e=\"auth error: no "
               "token\" session_id=s1"}},
      {.name = "workspace lookup failed",
       .messages = unanswered,
       .workspace = std::unexpected(down),
       .expected = plan(2, "")},
      {.name = "no workspace recorded",
       .messages = unanswered,
       .workspace = std::optional<std::string>(),
       .expected = plan(2, "")},
      {.name = "participants fetch failed",
       .messages = unanswered,
       .session = std::unexpected(down),
       .expected = plan(2, "ws-1", std::nullopt),
       .log = {"warning plan_auto_restart_offline_sessions: fetch_session_with_participants failed e=\"auth "
               "error: no token\" session_id=s1"}},
      {.name = "not a thread fork",
       .messages = unanswered,
       .session = session_row(std::nullopt),
       .expected = plan(2, "ws-1", std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so no scripted answer or recorded call carries over to the next.
    testing::World<> world;
    // Turns an expected into a script for the fake: its value type picks the answer's type, and an
    // error makes the named call fail.
    auto answer = [&](const std::string& name, const auto& value) {
      using T = typename std::decay_t<decltype(value)>::value_type;
      if (value)
        world.cloud->template answer<T>(name, *value);
      else
        world.cloud->fail(name, value.error());
    };
    // All five calls are scripted even where the planner stops early, so a missing plan comes from
    // the case's data and not from a call that was never set up.
    answer("fetch_session_cursor", c.cursor);
    answer("get_session_binding", c.binding);
    answer("messages_after_cursor", c.messages);
    answer("fetch_session_workspace", c.workspace);
    answer("fetch_session_with_participants", c.session);
    LogCapture logs;
    std::optional<OfflineRestartPlan> got =
        drive(world.io, spawn(world.io, planner_of(world).plan_session("s1")));
    EXPECT_EQ(got, c.expected);
    // Compares the full log, so an unexpected extra line fails the case as well.
    EXPECT_EQ(logs.lines(), c.log);
  }
}

// The cursor m0 is passed on as the lower bound, while "" and no cursor both ask without one. The
// exact call list also fixes the order, cursor then binding then messages, and shows that an empty
// message list ends the work before the workspace and participants are looked up.
TEST(OfflineRestartPlanSession, TheStoredCursorBoundsTheMessagesAndAnEmptyOneCountsAsAbsent) {
  for (const std::optional<std::string>& cursor :
       {std::optional<std::string>("m0"), std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::World<> world;
    world.cloud->answer<std::optional<std::string>>("fetch_session_cursor", cursor);
    world.cloud->answer<std::optional<std::string>>("get_session_binding", std::nullopt);
    world.cloud->answer<Messages>("messages_after_cursor", Messages{});
    drive(world.io, spawn(world.io, planner_of(world).plan_session("s1")));
    const std::string shown = cursor && !cursor->empty() ? *cursor : "<none>";
    EXPECT_EQ(world.cloud->calls(),
              (std::vector<std::string>{"fetch_session_cursor:s1;daemon-actor", "get_session_binding:s1",
                                        "messages_after_cursor:s1;" + shown}));
  }
}

TEST(OfflineRestartPlanSession, ASessionWithARuntimeIsSkippedSilently) {
  testing::World<> world;
  // Holds the receiving end of the runtime's command channel for the whole test.
  auto commands = world.add_runtime("s1", "/work", "ws-1");
  world.cloud->answer<std::optional<std::string>>("fetch_session_cursor", "m0");
  LogCapture logs;
  std::optional<OfflineRestartPlan> got =
      drive(world.io, spawn(world.io, planner_of(world).plan_session("s1")));
  EXPECT_EQ(got, std::nullopt);
  // The cursor is still fetched, but the running runtime stops the planning before the binding or
  // the messages are asked for.
  EXPECT_EQ(world.cloud->calls(), std::vector<std::string>{"fetch_session_cursor:s1;daemon-actor"});
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(world.manager->is_locked());
}

TEST(OfflineRestartListing, PagesUntilTheCursorEndsAndKeepsWhatWasReadWhenAPageFails) {
  struct Case {
    std::string name;
    std::optional<std::string> team;
    std::vector<std::expected<backend::ActorSessionPage, BackendError>> pages;
    std::vector<std::string> ids;
    std::vector<std::string> asked;
    std::vector<std::string> log;
  };
  // Without a team, or with an empty one, no page is asked for at all. With next cursors "c1" and
  // then "", two requests are made and the page holding c stays unread. When the third request
  // fails, a, b and c from the first two pages are kept and one warning is logged.
  const std::vector<Case> cases{
      {"no team", std::nullopt, {}, {}, {}, {}},
      {"empty team", "", {}, {}, {}, {}},
      {"one page", "team-1", {page({"a", "b"}, std::nullopt)}, {"a", "b"}, {"<none>/50"}, {}},
      {"an empty next cursor ends the list",
       "team-1",
       {page({"a"}, "c1"), page({"b"}, ""), page({"c"}, std::nullopt)},
       {"a", "b"},
       {"<none>/50", "c1/50"},
       {}},
      {"the third page fails",
       "team-1",
       {page({"a", "b"}, "c1"), page({"c"}, "c2"), std::unexpected(BackendError::auth("expired"))},
       {"a", "b", "c"},
       {"<none>/50", "c1/50", "c2/50"},
       {"warning list_all_actor_session_ids: Cloud session list failed e=\"auth error: expired\" "
        "team_id=team-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::World<PagedCloud> world;
    world.cloud->pages = c.pages;
    LogCapture logs;
    std::vector<std::string> ids =
        drive(world.io, spawn(world.io, planner_of(world, c.team).list_all_actor_session_ids()));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(world.cloud->asked, c.asked);
    EXPECT_EQ(logs.lines(), c.log);
  }
}

// One page is read and holds no ids; the scanning line is then left out too, instead of reporting
// a count of 0.
TEST(OfflineRestartPlanSince, ATeamWithoutSessionsPlansNothingAndLogsNothing) {
  testing::World<PagedCloud> world;
  world.cloud->pages = {page({}, std::nullopt)};
  LogCapture logs;
  std::vector<OfflineRestartPlan> plans = drive(world.io, spawn(world.io, planner_of(world).plan_since()));
  EXPECT_TRUE(plans.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(OfflineRestartPlanSince, PlansEightSessionsAtATimeAndKeepsTheListOrder) {
  testing::World<PagedCloud> world;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Ids run from s100 to s119 and their delays from 40 ms down to 2 ms, so plans gathered in
    // order of completion would come out in the wrong order.
    ids.push_back("s" + std::to_string(100 + i));
    // Earlier sessions take longer, so they finish after later ones.
    world.cloud->cursor_delay[ids.back()] = std::chrono::milliseconds(2 * (20 - i));
  }
  // Twelve ids on the first page and eight on the second: neither the limit of eight nor the
  // count=20 in the log can come from the size of one page.
  world.cloud->pages = {page(std::vector<std::string>(ids.begin(), ids.begin() + 12), "c1"),
                        page(std::vector<std::string>(ids.begin() + 12, ids.end()), std::nullopt)};
  // One bound session from each page. They are dropped after their cursor fetch, so they take part
  // in the overlap but must leave no gap or shift in the order.
  world.cloud->chat_bound = {"s101", "s117"};
  // The same answers serve all sessions; the single unanswered mention is what earns each unbound
  // session its plan.
  world.cloud->answer<Messages>("messages_after_cursor",
                                Messages{message("m1", "alice", {std::string(kAgent)})});
  world.cloud->answer<std::optional<std::string>>("fetch_session_workspace", std::nullopt);
  world.cloud->answer<BackendSessionAndParticipants>("fetch_session_with_participants",
                                                     session_row(std::nullopt));
  LogCapture logs;
  std::vector<OfflineRestartPlan> plans = drive(world.io, spawn(world.io, planner_of(world).plan_since()));

  // Checked for equality: a higher peak would break the limit, a lower one would mean that the
  // sessions were not planned side by side as far as allowed.
  EXPECT_EQ(world.cloud->most_in_flight, 8);
  std::vector<std::string> planned;
  for (const OfflineRestartPlan& p : plans)
    planned.push_back(p.session_id);
  // The listed order without the two bound sessions, which leaves 18 plans starting with s100,
  // s102.
  std::vector<std::string> wanted = ids;
  std::erase(wanted, "s101");
  std::erase(wanted, "s117");
  EXPECT_EQ(planned, wanted);
  // Counts this one line instead of comparing the whole log, because the two chat-bound sessions
  // log their skipping too.
  EXPECT_EQ(logs.count("info plan_auto_restart_offline_sessions: scanning Cloud regular sessions for offline "
                       "messages count=20 incremental=false"),
            1);
}

}  // namespace
}  // namespace keshd::daemon::server::offline_restart

#pragma GCC diagnostic pop
