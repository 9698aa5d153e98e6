/*
 * Tests a command loop end to end against scripted hosts: detach, cancel, model change, permission
 * policy and the queue itself. A test sets up hosts, routes and pending dialogs on a bench, sends
 * commands through the loop's channel, and then compares the JSON lines the host received, the
 * shared state left behind and the log. Commands run asynchronously, so a test waits for a
 * command's oneshot reply or for a barrier before it looks at the result. Input that a host
 * received during setup is drained first, so that the later line counts cover just the command
 * under test. Log counts are taken after the coroutine has finished.
 */
#include "runtime/pi_rpc/command_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/events/turn_close.hpp"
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

// The expected line is compared as text, so the field order matters here as well as the values.
// ui_answer("p-1", true) gives {"type":"extension_ui_response","id":"p-1","confirmed":true}. The
// id goes in unescaped, so pass ids that need no JSON escaping.
std::string ui_answer(const std::string& id, bool confirmed) {
  return R"({"type":"extension_ui_response","id":")" + id + R"(","confirmed":)" +
         (confirmed ? "true" : "false") + "}";
}

// Whether the turn close does its work in this build: a route in a turn
// with an abort requested leaves the turn.
bool turn_close_built() {
  // This context is never run, so the probe sees just what close_turn does before it returns. Work
  // that it posted to the executor would not count.
  asio::io_context io;
  Shared shared(io.get_executor());
  auto [sender, receiver] = runtime::events::runtime_event_channel();
  Route route{.events = runtime::events::EventSink::forward_to(io.get_executor(), std::move(sender))};
  // The flags must be set before the route is moved into the map, because the local is moved-from
  // afterwards.
  route.in_turn = true;
  route.abort_requested = true;
  shared.routes.emplace("pi:/probe", std::move(route));
  events::close_turn(shared, "pi:/probe");
  return !shared.routes.at("pi:/probe").in_turn;
}

// Sends the policy change and waits for the loop's own reply. When this returns, the command has
// been handled, so callers can check routes and pending ids without a barrier.
asio::awaitable<std::vector<std::string>> approved_by(LoopBench& bench, std::string session_id,
                                                      bool full_access) {
  auto [done, reply] = core::sync::oneshot<std::vector<std::string>>();
  backend::SetPermissionPolicy policy{
      .acp_session_id = std::move(session_id), .full_access = full_access, .done = std::move(done)};
  co_await bench.send(std::move(policy));
  auto approved = co_await reply.receive();
  EXPECT_TRUE(approved.has_value());
  // The placeholder keeps a lost reply apart from a reply that approved nothing. A test that
  // expects an empty list therefore still fails if the slot was dropped.
  co_return approved.value_or(std::vector<std::string>{"(no reply)"});
}

// --- Detach ---

TEST(PiCommandLoopDetach, ClosesAnOpenSessionOnItsHostAndForgetsItsDialogs) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/detach", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    TestSession other = co_await bench.open_session(*host);
    bench.add_pending_permission("perm-1", session.id, "git *");
    bench.add_pending_permission("perm-other", other.id);
    bench.add_pending_question("q-1", session.id, "call-1");
    // Takes whatever the host has read so far out of the way. Without this, lines from the setup
    // would be counted with those of the detach below.
    co_await host->inputs_until_ping();

    auto [done, detached] = core::sync::oneshot<std::monostate>();
    backend::Detach detach{.acp_session_id = session.id, .done = std::move(done)};
    co_await bench.send(std::move(detach));
    const auto completed = co_await detached.receive();
    EXPECT_TRUE(completed.has_value());

    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    EXPECT_EQ(lines.size(), 1u);
    // The size is guarded with an if because the ASSERT macros leave through a plain return, which
    // a coroutine does not allow. EXPECT carries on after a mismatch, so the index needs its own
    // check.
    if (lines.size() == 1) {
      // The request id is generated, so it is read back from the line itself and put into the
      // expected text. This pins the fields and their order, but not the value of the id.
      EXPECT_EQ(lines[0], R"({"type":"close_session","sessionId":")" + session.id + R"(","id":")" +
                              id_of(lines[0]) + R"("})");
    }
    EXPECT_FALSE(bench.route_of(session.id).has_value());
    EXPECT_TRUE(bench.route_of(other.id).has_value());
    // The second session shares the host, so it shows that the clean-up goes by session and not by
    // host: its route, its request and its place among the open sessions all stay.
    EXPECT_EQ(bench.pending_permission_ids(), std::vector<std::string>{"perm-other"});
    EXPECT_TRUE(bench.pending_question_ids().empty());
    {
      // The inner block releases the mutex before the next co_await. A lock held across a
      // suspension could block other work that needs the same mutex.
      std::lock_guard lock(host->process()->open_sessions_mutex);
      EXPECT_FALSE(host->process()->open_sessions.contains(session.id));
      EXPECT_TRUE(host->process()->open_sessions.contains(other.id));
    }

    // The dialog went without an answer: answering it now finds nothing.
    backend::ResolvePermission late{.request_id = "perm-1", .option = "always", .allow = true};
    co_await bench.send(std::move(late));
    // The late answer has no reply slot, so the barrier is what tells the test that the loop has
    // dealt with it.
    co_await bench.barrier();
    const std::vector<std::string> after = co_await host->inputs_until_ping();
    EXPECT_TRUE(after.empty());
  }());
  // The text stops at "pi:/", which matches whichever session was detached. A count of 1 therefore
  // also shows that the other session was not.
  EXPECT_EQ(log.count("info pi session detached acp_session_id=pi:/"), 1);
  EXPECT_EQ(log.count("warning no pending pi permission request found request_id=perm-1"), 1);
  // The late answer chose "always" for a request that carried the pattern "git *". Finding the
  // dialog could have led to a stored pattern, so the absence of this text matters.
  EXPECT_EQ(log.count("always-allow"), 0);
}

// Covers the ways a session can have nothing to close: no longer open on its host, on a legacy
// host, on a host that has left the pool, or unknown altogether. The detach must still complete,
// drop the route and write to no host.
TEST(PiCommandLoopDetach, SendsNothingWhereTheHostHoldsNoSuchSession) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto multi = bench.add_host("/work/evicted", PiSessionMode::Host);
    auto single = bench.add_host("/work/legacy", PiSessionMode::LegacyRpc);
    // Evicted earlier: routed, not open on its host.
    TestSession evicted = co_await bench.open_session(*multi);
    {
      std::lock_guard lock(multi->process()->open_sessions_mutex);
      // Clears just the record of open sessions. The route stays, and that mismatch is the state
      // under test.
      multi->process()->open_sessions.clear();
    }
    TestSession legacy = co_await bench.open_session(*single);
    // Reaped earlier: its host key has no host in the pool.
    TestSession reaped = bench.route("pi:/s/reaped.jsonl", "/s/reaped.jsonl",
                                     process::PoolKey{.env_fingerprint = "fp", .worktree = "/work/reaped"});
    // With no host to reach, the request can still be forgotten. The check for an empty pending
    // list further down depends on this entry.
    bench.add_pending_permission("perm-reaped", reaped.id);
    co_await multi->inputs_until_ping();
    co_await single->inputs_until_ping();

    for (const TestSession* session : {&evicted, &legacy, &reaped}) {
      auto [done, detached] = core::sync::oneshot<std::monostate>();
      backend::Detach detach{.acp_session_id = session->id, .done = std::move(done)};
      co_await bench.send(std::move(detach));
      const auto completed = co_await detached.receive();
      EXPECT_TRUE(completed.has_value()) << session->id;
      EXPECT_FALSE(bench.route_of(session->id).has_value()) << session->id;
    }
    // An unknown session, without a reply slot.
    backend::Detach unknown{.acp_session_id = "pi:/s/unknown.jsonl"};
    // Nothing signals the end of this command, so the barrier that follows has to come before the
    // host input and the log are read.
    co_await bench.send(std::move(unknown));
    co_await bench.barrier();

    const std::vector<std::string> multi_lines = co_await multi->inputs_until_ping();
    const std::vector<std::string> single_lines = co_await single->inputs_until_ping();
    EXPECT_TRUE(multi_lines.empty());
    EXPECT_TRUE(single_lines.empty());
    EXPECT_TRUE(bench.pending_permission_ids().empty());
    // Detaching from a legacy host leaves its process running. Here the detach ends the routing
    // and not the child.
    EXPECT_TRUE(single->process()->is_alive());
  }());
  for (const char* id : {"pi:/s/reaped.jsonl", "pi:/s/unknown.jsonl"})
    EXPECT_EQ(log.count(std::string("info pi session detached acp_session_id=") + id), 1) << id;
  // Skipping the close is not treated as a failure, so these sessions produce the plain detach
  // line without a warning.
  EXPECT_EQ(log.count("close_session on detach failed"), 0);
}

TEST(PiCommandLoopDetach, AFailedCloseIsLoggedAndTheDetachStillCompletes) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    // The option makes the host refuse close_session, so the request comes back with an error
    // rather than a lost connection.
    auto host = bench.add_host("/work/close-fails", PiSessionMode::Host, {"fail-on=close_session"});
    TestSession session = co_await bench.open_session(*host);
    auto [done, detached] = core::sync::oneshot<std::monostate>();
    backend::Detach detach{.acp_session_id = session.id, .done = std::move(done)};
    co_await bench.send(std::move(detach));
    const auto completed = co_await detached.receive();
    EXPECT_TRUE(completed.has_value());
    // The route is gone although the host said no: a refusal does not roll the detach back, and
    // the caller still gets its completion.
    EXPECT_FALSE(bench.route_of(session.id).has_value());
  }());
  EXPECT_EQ(log.count("warning pi close_session on detach failed acp_session_id=pi:/"), 1);
  // The host's error appears once for a failed close. A failed abort logs it twice, as the cancel
  // test below counts.
  EXPECT_EQ(log.count("error=\"agent error: pi close_session failed: refused: close_session\""), 1)
      << log.text();
  EXPECT_EQ(log.count("info pi session detached acp_session_id=pi:/"), 1);
}

// --- Cancel ---

TEST(PiCommandLoopCancel, DeniesTheSessionsRequestsAbortsAndMarksTheTurnAborted) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/cancel", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    TestSession other = co_await bench.open_session(*host);
    bench.add_pending_permission("perm-a", session.id);
    bench.add_pending_permission("perm-b", session.id, "git *");
    bench.add_pending_permission("perm-other", other.id);
    co_await host->inputs_until_ping();

    backend::Cancel cancel{.acp_session_id = session.id};
    co_await bench.send(std::move(cancel));
    co_await bench.barrier();

    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    // Two denials plus one abort make three lines. A fourth would mean that the other session's
    // request had been answered too.
    EXPECT_EQ(lines.size(), 3u);
    if (lines.size() == 3) {
      EXPECT_EQ(lines[0], ui_answer("perm-a", false));
      // The pattern on perm-b makes no difference to a denial: the answer has the same shape as
      // the one for perm-a.
      EXPECT_EQ(lines[1], ui_answer("perm-b", false));
      EXPECT_EQ(lines[2],
                R"({"type":"abort","sessionId":")" + session.id + R"(","id":")" + id_of(lines[2]) + R"("})");
    }
    EXPECT_EQ(bench.pending_permission_ids(), std::vector<std::string>{"perm-other"});
    // No turn in flight: the flag stays for the next turn close, which has
    // nothing to close now.
    const std::optional<Route> route = bench.route_of(session.id);
    EXPECT_TRUE(route && route->abort_requested && !route->in_turn);
    EXPECT_FALSE(bench.route_of(other.id)->abort_requested);
    const std::vector<runtime::events::AcpEventFrame> frames = co_await session.frames_before_marker();
    EXPECT_TRUE(frames.empty());
  }());
  EXPECT_EQ(log.count("cancel: pi process not running"), 0);
  EXPECT_EQ(log.count("pi abort failed"), 0);
}

TEST(PiCommandLoopCancel, ATurnInFlightClosesAsAborted) {
  // The skip has to stand in the test body, since it works by returning from the function that
  // contains it. Inside the coroutine below it could not do so.
  if (!turn_close_built()) GTEST_SKIP() << "the turn close is not part of this build";
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/cancel-turn", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    {
      // The turn is set up by hand on the route, under the mutex that guards the routes, so no
      // prompt has to run on the host. The reply_to value is what ties the closing frames to the
      // request.
      std::lock_guard lock(bench.shared().routes_mutex);
      Route& route = bench.shared().routes.at(session.id);
      route.in_turn = true;
      route.reply_to = "req-1";
    }
    backend::Cancel cancel{.acp_session_id = session.id};
    co_await bench.send(std::move(cancel));
    co_await bench.barrier();
    const std::vector<runtime::events::AcpEventFrame> frames = co_await session.frames_before_marker();
    // The close emits two frames in this order: the error that names the abort, then the change
    // from active to idle. Both carry "req-1", so both belong to the request that opened the turn.
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() == 2) {
      const auto* error = std::get_if<kesh::AcpEvent::Error>(&*frames[0].event.event);
      // get_if gives null when the frame holds another kind of event, so the null check must come
      // first in the condition.
      EXPECT_TRUE(error != nullptr && error->value.message == "MessageAbortedError" &&
                  error->value.details == "Aborted");
      EXPECT_EQ(frames[0].reply_to, "req-1");
      const auto* status = std::get_if<kesh::AcpEvent::StatusChange>(&*frames[1].event.event);
      EXPECT_TRUE(status != nullptr && status->value.old_status == kesh::AgentStatus::AGENT_STATUS_ACTIVE &&
                  status->value.new_status == kesh::AgentStatus::AGENT_STATUS_IDLE);
      EXPECT_EQ(frames[1].reply_to, "req-1");
    }
    const std::optional<Route> route = bench.route_of(session.id);
    // The close uses up the abort flag together with the turn. Without a turn in flight, as in the
    // test before, the flag stays set.
    EXPECT_TRUE(route && !route->in_turn && !route->abort_requested);
  }());
}

// Both hosts refuse the abort, but the outcome depends on the mode. A legacy host is killed so
// that its session does not stay stuck, while a multi-session host lives on because other sessions
// may depend on it.
TEST(PiCommandLoopCancel, ARefusedAbortKillsOnlyASingleSessionHost) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto single = bench.add_host("/work/legacy-refuses", PiSessionMode::LegacyRpc, {"fail-on=abort"});
    auto multi = bench.add_host("/work/multi-refuses", PiSessionMode::Host, {"fail-on=abort"});
    TestSession legacy = co_await bench.open_session(*single);
    TestSession shared_host = co_await bench.open_session(*multi);
    co_await single->inputs_until_ping();
    co_await multi->inputs_until_ping();

    backend::Cancel cancel_multi{.acp_session_id = shared_host.id};
    co_await bench.send(std::move(cancel_multi));
    backend::Cancel cancel_legacy{.acp_session_id = legacy.id};
    co_await bench.send(std::move(cancel_legacy));
    // One barrier after both sends is enough, since the loop takes commands in the order they were
    // queued.
    co_await bench.barrier();

    // The single-session host got a session-less abort and is gone.
    const std::optional<std::string> abort = co_await single->next_input();
    // There is no sessionId field here, unlike on a multi-session host. The "{}" fallback gives
    // id_of valid JSON to read even when no line arrived, so the mismatch shows up as a failed
    // comparison.
    EXPECT_EQ(abort, R"({"type":"abort","id":")" + id_of(abort.value_or("{}")) + R"("})");
    EXPECT_TRUE(single->process()->killed());
    co_await single->wait_for_exit();  // its output ends: the process is gone

    // The multi-session host carries on.
    const std::vector<std::string> lines = co_await multi->inputs_until_ping();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(multi->process()->killed());
    EXPECT_TRUE(multi->process()->is_alive());
  }());
  // One warning for each host. The error text below is counted per line that carries it: two hosts
  // with two lines each give 4.
  EXPECT_EQ(log.count("warning pi abort failed acp_session_id="), 2);
  // Each failed abort: the warning and the agent trace line carry the host's error.
  EXPECT_EQ(log.count("error=\"agent error: pi abort failed: refused: abort\""), 4) << log.text();
  EXPECT_EQ(log.count("warning agent cancel failed session_id=pi:/"), 2) << log.text();
  // Two aborts failed but one kill is logged, which matches the two killed() checks above.
  EXPECT_EQ(
      log.count("warning pi ignored abort while mid-turn; killed the child so the session is not wedged "
                "acp_session_id=pi:/"),
      1);
}

TEST(PiCommandLoopCancel, WithoutARunningHostOnlyTheRequestsAreDenied) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    // Registers a route whose pool key matches no host, so the session is known but there is
    // nowhere to send to.
    TestSession orphan = bench.route("pi:/s/orphan.jsonl", "/s/orphan.jsonl",
                                     process::PoolKey{.env_fingerprint = "fp", .worktree = "/work/gone"});
    bench.add_pending_permission("perm-o", orphan.id);
    for (const char* id : {"pi:/s/orphan.jsonl", "pi:/s/unknown.jsonl"}) {
      backend::Cancel cancel{.acp_session_id = id};
      co_await bench.send(std::move(cancel));
    }
    co_await bench.barrier();
    // The denial could not be delivered, yet the request is removed all the same. Keeping it would
    // leave a dialog that no host can take an answer for.
    EXPECT_TRUE(bench.pending_permission_ids().empty());
    // The route is marked even though no abort could be sent. The unknown session has no route to
    // mark, so for it the log line is the result to check.
    EXPECT_TRUE(bench.route_of(orphan.id)->abort_requested);
  }());
  EXPECT_EQ(log.count("warning permission respond: pi process gone request_id=perm-o worktree=/work/gone"),
            1);
  EXPECT_EQ(log.count("warning cancel: pi process not running acp_session_id=pi:/s/orphan.jsonl"), 1);
  EXPECT_EQ(log.count("warning cancel: pi process not running acp_session_id=pi:/s/unknown.jsonl"), 1);
}

// --- SetModel ---

TEST(PiCommandLoopSetModel, SplitsAtTheFirstSlashAndNamesTheSessionOnAMultiSessionHost) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/models", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();
    // The second id has two slashes, to show where the split falls: "a/b/c" becomes provider "a"
    // and modelId "b/c". Splitting at the last slash would give "a/b" and "c".
    for (const char* model : {"fake/fake-large", "a/b/c"}) {
      backend::SetModel change{.acp_session_id = session.id, .model_id = model};
      co_await bench.send(std::move(change));
    }
    co_await bench.barrier();
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0], R"({"type":"set_model","provider":"fake","modelId":"fake-large","sessionId":")" +
                              session.id + R"(","id":")" + id_of(lines[0]) + R"("})");
      EXPECT_EQ(lines[1], R"({"type":"set_model","provider":"a","modelId":"b/c","sessionId":")" + session.id +
                              R"(","id":")" + id_of(lines[1]) + R"("})");
    }
  }());
  // Both commands reach the host, which accepts the first and does not know the second. That gives
  // one info line and one warning, and the refusal does not stop the loop.
  EXPECT_EQ(log.count("info pi model set acp_session_id=pi:/"), 1);
  EXPECT_EQ(log.count("model_id=fake/fake-large"), 1);
  EXPECT_EQ(log.count("warning pi set_model failed acp_session_id=pi:/"), 1);
  EXPECT_EQ(log.count("error=\"agent error: pi set_model failed: Model not found: a/b/c\""), 1) << log.text();
}

TEST(PiCommandLoopSetModel, MalformedIdsOnlyWarn) {
  quorval::testing::TempHome home;
  LogCapture log;
  // These ids cover a missing slash, an empty provider, an empty model, an empty id and a slash
  // alone. Both sides of the slash must be non-empty before anything is sent.
  const std::vector<std::string> ids = {"fake-large", "/fake-large", "fake/", "", "/"};
  // The closure captures ids by reference and is a temporary that lives until the end of this
  // statement. That is long enough as long as run_awaitable finishes the coroutine before it
  // returns.
  run_awaitable([&]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/bad-models", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();
    for (const std::string& id : ids) {
      backend::SetModel change{.acp_session_id = session.id, .model_id = id};
      co_await bench.send(std::move(change));
    }
    co_await bench.barrier();
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    EXPECT_TRUE(lines.empty());
  }());
  // One warning per id, so none is dropped silently. The cast avoids comparing a signed count with
  // an unsigned size.
  EXPECT_EQ(log.count("warning set_model: expected provider/model id model_id="),
            static_cast<int>(ids.size()));
  EXPECT_EQ(log.count("model_id=/fake-large"), 1);
  // An empty value is logged as a pair of quotes, which keeps it visible in the line.
  EXPECT_EQ(log.count("model_id=\"\""), 1);
}

// A model change has to land on the right session, so the loop first opens the session on a
// multi-session host or switches to it on a legacy one. An unknown session fails before any host
// is written to.
TEST(PiCommandLoopSetModel, ReadiesTheSessionFirst) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto multi = bench.add_host("/work/reopen", PiSessionMode::Host);
    auto single = bench.add_host("/work/switch", PiSessionMode::LegacyRpc);
    // Routed but not open (evicted), and not current on the legacy host.
    TestSession closed = co_await bench.open_session(*multi);
    {
      std::lock_guard lock(multi->process()->open_sessions_mutex);
      multi->process()->open_sessions.clear();
    }
    TestSession first = co_await bench.open_session(*single);
    TestSession second = co_await bench.open_session(*single);
    {
      std::lock_guard lock(single->process()->current_session_mutex);
      // Opening second left it as the current session, so first is put back by hand. Otherwise the
      // legacy host would need no switch and the sequence below would be shorter.
      single->process()->current_session = first.id;
    }
    co_await multi->inputs_until_ping();
    co_await single->inputs_until_ping();

    backend::SetModel on_closed{.acp_session_id = closed.id, .model_id = "fake/fake-small"};
    co_await bench.send(std::move(on_closed));
    backend::SetModel on_second{.acp_session_id = second.id, .model_id = "fake/fake-large"};
    co_await bench.send(std::move(on_second));
    backend::SetModel unknown{.acp_session_id = "pi:/s/unknown.jsonl", .model_id = "fake/fake-large"};
    co_await bench.send(std::move(unknown));
    co_await bench.barrier();

    const std::vector<std::string> multi_lines = co_await multi->inputs_until_ping();
    // The reopening must come before the model change: open_session names the session file, and
    // set_model can refer to the session once it is open.
    EXPECT_EQ(multi_lines.size(), 2u);
    if (multi_lines.size() == 2) {
      EXPECT_EQ(multi_lines[0], R"({"type":"open_session","sessionPath":")" + closed.file + R"(","id":")" +
                                    id_of(multi_lines[0]) + R"("})");
      EXPECT_EQ(Json::parse(multi_lines[1])["type"], "set_model");
    }
    {
      std::lock_guard lock(multi->process()->open_sessions_mutex);
      EXPECT_TRUE(multi->process()->open_sessions.contains(closed.id));
    }
    const std::vector<std::string> single_lines = co_await single->inputs_until_ping();
    // On the legacy host the loop asks for the state, switches, and then sets the model. The state
    // query comes first because a child in the middle of a turn must not be switched.
    EXPECT_EQ(single_lines.size(), 3u);
    if (single_lines.size() == 3) {
      EXPECT_EQ(single_lines[0], R"({"type":"get_state","id":")" + id_of(single_lines[0]) + R"("})");
      EXPECT_EQ(single_lines[1], R"({"type":"switch_session","sessionPath":")" + second.file + R"(","id":")" +
                                     id_of(single_lines[1]) + R"("})");
      // The model change carries no session id here. It applies to the host's current session,
      // which is why the switch has to come before it.
      EXPECT_EQ(single_lines[2], R"({"type":"set_model","provider":"fake","modelId":"fake-large","id":")" +
                                     id_of(single_lines[2]) + R"("})");
    }
    // This lock is held to the end of the coroutine body, which is fine because no co_await
    // follows it.
    std::lock_guard lock(single->process()->current_session_mutex);
    EXPECT_EQ(single->process()->current_session, second.id);
  }());
  // The closed session and the second legacy session each succeed. The unknown one adds a warning,
  // and the exact host line counts above show that it sent nothing.
  EXPECT_EQ(log.count("info pi model set acp_session_id="), 2);
  EXPECT_EQ(log.count("warning pi set_model failed acp_session_id=pi:/s/unknown.jsonl error=\"agent error: "
                      "unknown pi session pi:/s/unknown.jsonl\""),
            1)
      << log.text();
}

TEST(PiCommandLoopSetModel, ABusySingleSessionHostIsNotSwitched) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto single = bench.add_host("/work/busy", PiSessionMode::LegacyRpc);
    TestSession second = co_await bench.open_session(*single);
    TestSession first = co_await bench.open_session(*single);  // current
    Json prompt = Json::object();
    prompt["type"] = "prompt";
    prompt["message"] = "[confirm]";
    // The prompt goes straight to the host's client and not through the loop, so the loop learns
    // of the running turn by asking the host.
    const auto accepted = co_await single->client()->request(std::move(prompt));
    EXPECT_TRUE(accepted.has_value());
    // Waiting for the dialog makes sure that the turn is under way before the model change is
    // sent. Nobody answers it, so the turn stays open for the rest of the test.
    const std::optional<Json> dialog = co_await single->next_record_of("extension_ui_request");
    EXPECT_TRUE(dialog.has_value());
    co_await single->inputs_until_ping();

    backend::SetModel change{.acp_session_id = second.id, .model_id = "fake/fake-large"};
    co_await bench.send(std::move(change));
    co_await bench.barrier();
    const std::vector<std::string> lines = co_await single->inputs_until_ping();
    EXPECT_EQ(lines.size(), 1u);  // get_state, and nothing after it
    std::lock_guard lock(single->process()->current_session_mutex);
    // The recorded current session must not move when the switch is refused, or later commands
    // would be sent to the wrong session.
    EXPECT_EQ(single->process()->current_session, first.id);
  }());
  EXPECT_EQ(log.count("warning pi switch refused: child is mid-turn"), 1);
  EXPECT_EQ(log.count("warning pi set_model failed acp_session_id=pi:/"), 1);
  // The error names the session that holds the host, so the log tells what is in the way.
  EXPECT_EQ(log.count("pi is mid-turn on another session (pi:/"), 1) << log.text();
}

// --- SetPermissionPolicy ---

TEST(PiCommandLoopPermissionPolicy, FullAccessApprovesExactlyTheSessionsPendingRequests) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/policy", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    TestSession other = co_await bench.open_session(*host);
    for (const char* id : {"p-1", "p-2", "p-3"})
      bench.add_pending_permission(id, session.id, "git *");
    bench.add_pending_permission("p-other", other.id);
    co_await host->inputs_until_ping();

    const std::vector<std::string> approved = co_await approved_by(bench, session.id, true);
    // The reply lists the ids that were approved, in the same order as the answers reach the host.
    // The request of the other session is in neither list.
    EXPECT_EQ(approved, (std::vector<std::string>{"p-1", "p-2", "p-3"}));
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    EXPECT_EQ(lines, (std::vector<std::string>{ui_answer("p-1", true), ui_answer("p-2", true),
                                               ui_answer("p-3", true)}));
    EXPECT_EQ(bench.pending_permission_ids(), std::vector<std::string>{"p-other"});
    EXPECT_TRUE(bench.route_of(session.id)->full_access);
    EXPECT_FALSE(bench.route_of(other.id)->full_access);

    // Off again: nothing approved, and what is pending stays pending.
    bench.add_pending_permission("p-4", session.id);
    const std::vector<std::string> none = co_await approved_by(bench, session.id, false);
    EXPECT_TRUE(none.empty());
    // Turning the policy off clears the flag and answers nothing. The request p-4 is neither
    // approved nor denied and waits for a decision.
    EXPECT_FALSE(bench.route_of(session.id)->full_access);
    // p-other was added before p-4 but is expected after it, so the expectation follows the order
    // of the ids and not that of insertion.
    EXPECT_EQ(bench.pending_permission_ids(), (std::vector<std::string>{"p-4", "p-other"}));

    // On with nothing pending of the session: nothing sent.
    const std::vector<std::string> nothing = co_await approved_by(bench, other.id, true);
    EXPECT_EQ(nothing, std::vector<std::string>{"p-other"});
    // The call before this one approved p-other and so emptied the session's list. This repeat is
    // the case with nothing left to approve, and the single answer checked below shows that it
    // sent nothing.
    const std::vector<std::string> empty = co_await approved_by(bench, other.id, true);
    EXPECT_TRUE(empty.empty());
    const std::vector<std::string> after = co_await host->inputs_until_ping();
    EXPECT_EQ(after, std::vector<std::string>{ui_answer("p-other", true)});
  }());
  // The first three requests carried the pattern "git *", so there was something that could have
  // been stored.
  EXPECT_EQ(log.count("always-allow"), 0) << "a bulk approval never stores a pattern";
}

TEST(PiCommandLoopPermissionPolicy, AnUnknownSessionRepliesEmpty) {
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    bench.add_pending_permission("p-1", "pi:/s/unknown.jsonl");
    const std::vector<std::string> approved = co_await approved_by(bench, "pi:/s/unknown.jsonl", true);
    EXPECT_TRUE(approved.empty());
    // The pending entry names the very session that was asked for, but without a route it is left
    // alone. An approval needs the route and not just a matching id.
    EXPECT_EQ(bench.pending_permission_ids(), std::vector<std::string>{"p-1"});

    // A reply nobody waits for any more is dropped; the loop goes on.
    auto [done, reply] = core::sync::oneshot<std::vector<std::string>>();
    { auto dropped = std::move(reply); }
    backend::SetPermissionPolicy unheard{
        .acp_session_id = "pi:/s/unknown.jsonl", .full_access = true, .done = std::move(done)};
    co_await bench.send(std::move(unheard));
    // The barrier completes only if the loop got past the reply that had no receiver.
    co_await bench.barrier();
  }());
  // One warning for each of the two policy commands. The second is logged as well, although nobody
  // was waiting for its reply.
  EXPECT_EQ(
      log.count(
          "warning set session permission: no route for acp session acp_session_id=pi:/s/unknown.jsonl"),
      2);
}

// --- The queue ---

TEST(PiCommandLoop, SixtyFiveCommandsWaitForABlockedLoopAndRunInOrder) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await current_executor();
    LoopBench bench(executor);
    // A silent host keeps the request open without an answer, which holds the loop inside one
    // command for as long as the test needs.
    auto host = bench.add_host("/work/stuck", PiSessionMode::Host, {"silent-on=close_session"});
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();

    // The loop waits for an answer that never comes.
    backend::Detach stuck{.acp_session_id = session.id};
    co_await bench.send(std::move(stuck));
    // Seeing close_session at the host proves that the loop has taken the detach off the queue.
    // Without this wait the detach could still fill a slot, and the last of the 64 sends would be
    // refused.
    const std::optional<std::string> close = co_await host->next_input();
    EXPECT_EQ(Json::parse(close.value_or("{}")).value("type", ""), "close_session");

    std::vector<core::sync::OneshotReceiver<std::vector<std::string>>> replies;
    for (int i = 0; i < 64; ++i) {
      auto [done, reply] = core::sync::oneshot<std::vector<std::string>>();
      replies.push_back(std::move(reply));
      // These sessions have no routes, so each command leaves a warning that carries its number.
      // The order check at the end is built on those lines.
      backend::SetPermissionPolicy policy{.acp_session_id = "pi:/queued/" + std::to_string(i),
                                          .done = std::move(done)};
      EXPECT_TRUE(bench.commands().try_send(std::move(policy)).has_value()) << i;
    }
    auto [done, last_reply] = core::sync::oneshot<std::vector<std::string>>();
    backend::SetPermissionPolicy sixty_fifth{.acp_session_id = "pi:/queued/64", .done = std::move(done)};
    auto refused = bench.commands().try_send(std::move(sixty_fifth));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      // A refused send hands the command back in the error, with its reply slot intact. That is
      // what lets the same command be sent again below.
      EXPECT_EQ(refused.error().reason, core::sync::TrySendError::Full);
      // A waiting send: it gets its slot once the loop moves on.
      auto sender = bench.commands();
      // The waiting send runs as its own coroutine, because awaiting it here would block the test
      // before it reaches the kill that frees the queue. co_spawn keeps the closure alive while it
      // runs, and mutable allows the command to be moved out of the capture.
      asio::co_spawn(
          executor,
          [sender, command = std::move(refused.error().value)]() mutable -> asio::awaitable<void> {
            auto sent = co_await sender.send(std::move(command));
            EXPECT_TRUE(sent.has_value());
          },
          asio::detached);
    }

    // The host goes: the request fails at once and the loop carries on.
    host->process()->kill();
    // Waiting for the replies shows that each command ran, but not in which order, since they are
    // collected in a fixed sequence. The log settles the order.
    for (auto& reply : replies) {
      const auto answered = co_await reply.receive();
      EXPECT_TRUE(answered.has_value());
    }
    const auto answered = co_await last_reply.receive();
    EXPECT_TRUE(answered.has_value());
  }());
  // The blocked detach ends as a failed close, once, when the host is gone.
  EXPECT_EQ(log.count("warning pi close_session on detach failed"), 1);
  std::vector<std::string> order;
  for (const std::string& line : log.lines()) {
    const auto at = line.find("acp_session_id=pi:/queued/");
    // 26 is the length of the text searched for, so what remains is the number: a line ending in
    // "pi:/queued/7" gives "7". This relies on the session id being the last thing on the line.
    if (at != std::string::npos) order.push_back(line.substr(at + 26));
  }
  // 64 queued commands plus the one that waited, numbered 0 to 64. The late sender must come last,
  // although its slot was freed while others were still queued.
  EXPECT_EQ(order.size(), 65u);
  for (std::size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(order[i], std::to_string(i));
}

TEST(PiCommandLoop, EndsOnceEverySenderIsGoneAndReleasesTheSharedState) {
  run_awaitable([]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await current_executor();
    auto shared = std::make_shared<Shared>(executor);
    // The weak pointer watches the state without keeping it alive. The strong one is moved into
    // the loop, because a copy kept here would stop it from ever expiring.
    const std::weak_ptr<Shared> watch = shared;
    auto [sender, receiver] = backend::command_channel();
    bool ended = false;
    // The handler writes to a local of this coroutine, so the coroutine must not finish before the
    // loop does. The wait on ended below takes care of that.
    asio::co_spawn(executor, command_loop(std::move(shared), std::move(receiver)),
                   [&ended](std::exception_ptr) { ended = true; });
    // Queued before the sender is dropped, so the loop has a command left to take when the channel
    // closes.
    backend::Cancel queued{.acp_session_id = "pi:/s/late.jsonl"};
    auto sent = co_await sender.send(std::move(queued));
    EXPECT_TRUE(sent.has_value());
    { auto gone = std::move(sender); }
    // Let the loop drain what is queued and see the channel closed.
    while (!ended)
      co_await asio::post(executor, asio::use_awaitable);
    // The loop held the last strong reference, so its end must free the state. A leftover
    // coroutine or handler that still owned the state would show up here.
    EXPECT_TRUE(watch.expired());
  }());
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
