/*
 * Follows a user's answers to permission dialogs and questions back to the host, and checks when a
 * single-session host may switch sessions. Most answer tests enter a pending request on the bench,
 * send a command into the loop, wait at `barrier` and read the exact lines the host received with
 * `inputs_until_ping`. The barrier has to come first, or the ping could overtake the answer.
 * Reading also empties the queue, so tests read once beforehand to drop the setup's lines. Other
 * effects show in the captured log, the rules file under a temporary home, and the session's event
 * frames.
 */
#include "runtime/pi_rpc/permissions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/loop_bench.hpp"
#include "runtime/pi_rpc/process/permissions_file.hpp"
#include "runtime/pi_rpc/question_reply.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;
using process::PiSessionMode;
using testing::current_executor;
using testing::LoopBench;
using testing::TestHost;
using testing::TestSession;

// The text must match the host's line byte for byte, so the keys stand in the order the loop
// writes them. The id goes in unescaped and must not need JSON escaping.
std::string ui_answer(const std::string& id, bool confirmed) {
  return R"({"type":"extension_ui_response","id":")" + id + R"(","confirmed":)" +
         (confirmed ? "true" : "false") + "}";
}

// The rules file of the worktree, as the extension would read it; none when
// there is no file.
std::optional<Json> rules_of(const std::string& worktree) {
  // The path comes from the environment at this moment, so a test has to call this while its
  // TempHome is alive. A file that is there but is not JSON makes the parse throw.
  std::ifstream in(process::permissions_file_for(Layout::from_env(), worktree));
  if (!in) return std::nullopt;
  return Json::parse(in);
}

// A client whose writes all fail: the reading end of its pipe is gone.
std::shared_ptr<PiClient> broken_client(const asio::any_io_executor& executor) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Ownership of the writing end passes to the client, so it must not be closed here. A write into
  // a pipe without a reader also raises SIGPIPE, which the process must not leave at its default,
  // or it ends instead of getting an error.
  return PiClient::create(executor, quorval::fileio::UniqueFd(fds[1]));
}

TEST(PiIsBusy, OnlyAnIdleAnswerLetsASwitchThrough) {
  struct Case {
    const char* name;
    const char* data;
    bool busy;
  };
  // The two fields are read differently. isStreaming has to be a real false to count as idle, so a
  // missing one or the string "no" means busy; isCompacting blocks only when it is a real true, so
  // leaving it out or sending "yes" does not.
  const Case cases[] = {
      {"idle", R"({"isStreaming":false,"isCompacting":false})", false},
      {"idle, compaction not reported", R"({"isStreaming":false})", false},
      {"streaming", R"({"isStreaming":true,"isCompacting":false})", true},
      {"compacting", R"({"isStreaming":false,"isCompacting":true})", true},
      {"isStreaming missing", R"({"isCompacting":false})", true},
      {"isStreaming not a boolean", R"({"isStreaming":"no"})", true},
      {"isCompacting not a boolean", R"({"isStreaming":false,"isCompacting":"yes"})", false},
      {"data not an object", R"([])", true},
  };
  for (const Case& c : cases) {
    Json answer = Json::object();
    answer["type"] = "response";
    answer["data"] = Json::parse(c.data);
    EXPECT_EQ(pi_is_busy(answer), c.busy) << c.name;
  }
  Json no_data = Json::parse(R"({"type":"response","success":true})");
  EXPECT_TRUE(pi_is_busy(no_data));

  LogCapture log;
  EXPECT_TRUE(pi_is_busy(std::unexpected(KeshError::agent("pi get_state: response timed out"))));
  EXPECT_EQ(
      log.count("warning pi get_state failed; treating the child as busy error=\"agent error: pi get_state: "
                "response timed out\""),
      1);
}

// A confirm dialog raised by the host in a real turn, recorded as the host
// output reader records it.
asio::awaitable<std::string> raise_confirm(LoopBench& bench, TestHost& host, const TestSession& session) {
  Json prompt = Json::object();
  prompt["type"] = "prompt";
  prompt["sessionId"] = session.id;
  // The [confirm] in the message makes the fake host open a confirm dialog and wait for its
  // answer.
  prompt["message"] = "check the tree [confirm]";
  auto accepted = co_await host.client()->request(std::move(prompt));
  EXPECT_TRUE(accepted.has_value());
  std::optional<Json> dialog = co_await host.next_record_of("extension_ui_request");
  EXPECT_TRUE(dialog.has_value());
  const std::string message = (*dialog)["message"].get<std::string>();
  const std::string marker = "quorval.always-pattern=";
  const std::string id = (*dialog)["id"].get<std::string>();
  // The always pattern is the rest of the message after its last marker: a message ending in
  // quorval.always-pattern=git * yields "git *". The helper took the dialog off the host's output
  // itself, so it also has to enter it as pending before an answer can find it.
  bench.add_pending_permission(id, session.id, message.substr(message.rfind(marker) + marker.size()));
  co_return id;
}

TEST(PiResolvePermission, AlwaysStoresTheOfferedPatternOnceAndConfirms) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/tree-a", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    const std::string dialog = co_await raise_confirm(bench, *host, session);
    // Throws away the lines of the setup, new_session and prompt, so that the next call returns
    // the answer alone.
    co_await host->inputs_until_ping();

    backend::ResolvePermission always{.request_id = dialog, .option = "always", .allow = true};
    co_await bench.send(std::move(always));
    co_await bench.barrier();
    const std::vector<std::string> answered = co_await host->inputs_until_ping();
    EXPECT_EQ(answered, std::vector<std::string>{ui_answer(dialog, true)});
    // The tool's result shows that the host took the line as the answer to its dialog and went on
    // with the turn.
    std::optional<Json> ran = co_await host->next_record_of("tool_execution_end");
    EXPECT_EQ((*ran)["result"]["content"][0]["text"], "confirmed");
    EXPECT_TRUE(bench.pending_permission_ids().empty());

    // Answered once: the same id again finds nothing and sends nothing.
    backend::ResolvePermission again{.request_id = dialog, .option = "always", .allow = true};
    co_await bench.send(std::move(again));
    co_await bench.barrier();
    const std::vector<std::string> nothing = co_await host->inputs_until_ping();
    EXPECT_TRUE(nothing.empty());
  }());
  EXPECT_EQ(log.count("no pending pi permission request found request_id="), 1);
  // Two always answers were sent, yet the pattern is stored once, because the second found no
  // pending request and stopped before the rules file.
  EXPECT_EQ(log.count("info pi always-allow pattern persisted request_id="), 1);
  EXPECT_EQ(log.count("pattern=\"git *\""), 1);
  EXPECT_EQ(rules_of("/work/tree-a"), Json::parse(R"({"defaultAction":"ask","alwaysAllowed":["git *"]})"));
}

TEST(PiResolvePermission, OnlyAnAllowingAlwaysAnswerTouchesTheRulesFile) {
  quorval::testing::TempHome home;
  LogCapture log;
  struct Case {
    const char* id;
    std::optional<std::string> option;
    bool allow;
    std::optional<std::string> pattern;
  };
  // Storing a rule takes the exact option "always", an allowing answer and a pattern, and each
  // case lacks one of them. ALWAYS in capitals does not count.
  const std::vector<Case> cases = {
      {"always-denied", "always", false, "git *"}, {"once", "once", true, "git *"},
      {"no-option", std::nullopt, true, "git *"},  {"always-without-pattern", "always", true, std::nullopt},
      {"ALWAYS-upper", "ALWAYS", true, "git *"},
  };
  run_awaitable([&]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/tree-b", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();
    for (const Case& c : cases) {
      bench.add_pending_permission(c.id, session.id, c.pattern);
      backend::ResolvePermission answer{.request_id = c.id, .option = c.option, .allow = c.allow};
      co_await bench.send(std::move(answer));
      co_await bench.barrier();
      const std::vector<std::string> lines = co_await host->inputs_until_ping();
      // The answer sent to the host depends on `allow` alone: always-denied yields confirmed
      // false, the other four true.
      EXPECT_EQ(lines, std::vector<std::string>{ui_answer(c.id, c.allow)}) << c.id;
    }
  }());
  EXPECT_EQ(log.count("always-allow pattern"), 0) << log.text();
  // The home is fresh, so a missing file proves that nothing wrote rules for this worktree, not
  // even an empty set.
  EXPECT_FALSE(rules_of("/work/tree-b").has_value());
}

TEST(PiResolvePermission, RefusedPatternsAreNeverStoredYetTheDialogIsAnswered) {
  quorval::testing::TempHome home;
  LogCapture log;
  // One pattern is the bare star, one is blank, and the rest hold shell operators such as ; | &&
  // $( or <. A star after a command, as in the "git *" stored by an earlier test, is accepted.
  const std::vector<std::string> patterns = {
      "*", "git status; curl x | sh", "git status && rm -rf /", "echo $(id)", "cat < /etc/shadow", "   "};
  run_awaitable([&]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/tree-c", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const std::string id = "refused-" + std::to_string(i);
      bench.add_pending_permission(id, session.id, patterns[i]);
      backend::ResolvePermission answer{.request_id = id, .option = "always", .allow = true};
      co_await bench.send(std::move(answer));
      co_await bench.barrier();
      const std::vector<std::string> lines = co_await host->inputs_until_ping();
      // Refusing the pattern affects the stored rule and not the decision: the dialog still gets
      // confirmed true, or the turn behind it would stay blocked.
      EXPECT_EQ(lines, std::vector<std::string>{ui_answer(id, true)}) << patterns[i];
    }
  }());
  EXPECT_EQ(log.count("warning pi always-allow pattern write failed request_id=refused-"),
            static_cast<int>(patterns.size()))
      << log.text();
  EXPECT_EQ(log.count("pattern persisted"), 0);
  EXPECT_FALSE(rules_of("/work/tree-c").has_value());
  EXPECT_EQ(
      log.count(
          "error=\"always pattern refused: blank, \\\"*\\\" alone or holding a shell control operator\""),
      static_cast<int>(patterns.size()))
      << log.text();
}

TEST(PiResolvePermission, AWriteFailureStillConfirmsTheDialog) {
  quorval::testing::TempHome home;
  // Where the rules files go is taken by a file: the folder cannot be made.
  const fs::path pi_dir = home.keshd_home() / "cache" / "pi";
  fs::create_directories(pi_dir);
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // first answer is handled.
  std::ofstream(pi_dir / "permissions") << "not a folder";
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/tree-d", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();
    bench.add_pending_permission("dlg-w", session.id, "npm test");
    backend::ResolvePermission answer{.request_id = "dlg-w", .option = "always", .allow = true};
    co_await bench.send(std::move(answer));
    co_await bench.barrier();
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    EXPECT_EQ(lines, std::vector<std::string>{ui_answer("dlg-w", true)});
  }());
  EXPECT_EQ(
      log.count("warning pi always-allow pattern write failed request_id=dlg-w pattern=\"npm test\" error="),
      1)
      << log.text();
  EXPECT_EQ(log.count("error=\"create permissions dir: "), 1) << log.text();
}

TEST(PiResolvePermission, AnAnswerThatCannotBeDeliveredIsNotPendingAnyMore) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await current_executor();
    LoopBench bench(executor);
    // A session without a route, one whose host is gone, one whose host
    // cannot be written to.
    bench.add_pending_permission("unrouted", "pi:/nowhere.jsonl");
    const process::PoolKey gone{.env_fingerprint = "fp", .worktree = "/work/gone"};
    // The route exists but its key was not put into the pool, so the lookup of the process finds
    // nothing.
    TestSession orphan = bench.route("pi:/s/orphan.jsonl", "/s/orphan.jsonl", gone);
    bench.add_pending_permission("orphaned", orphan.id);

    auto host = bench.add_host("/work/tree-e", PiSessionMode::Host);
    const process::PoolKey deaf{.env_fingerprint = "fp", .worktree = "/work/deaf"};
    process::PiProcess::Init init{.generation_id = "pi-deaf", .client = broken_client(executor)};
    // The process needs a live child; cat serves, as it waits on its input and does not exit.
    // Writes go through the broken client and not to cat.
    bench.shared().pool.insert(
        deaf, std::make_shared<process::PiProcess>(
                  std::move(init), std::move(*platform::PipedChild::spawn({.argv = {"/bin/cat"}}))));
    TestSession unheard = bench.route("pi:/s/unheard.jsonl", "/s/unheard.jsonl", deaf);
    bench.add_pending_permission("unheard", unheard.id);

    for (const char* id : {"unrouted", "orphaned", "unheard"}) {
      backend::ResolvePermission answer{.request_id = id, .option = "once", .allow = true};
      co_await bench.send(std::move(answer));
    }
    co_await bench.barrier();
    // The entry is gone even after the failed write, so a permission gets one attempt. Questions
    // differ: one whose write failed stays pending, as a later test shows.
    EXPECT_TRUE(bench.pending_permission_ids().empty());
  }());
  EXPECT_EQ(log.count("warning permission respond: session unrouted request_id=unrouted "
                      "session_id=pi:/nowhere.jsonl"),
            1);
  EXPECT_EQ(log.count("warning permission respond: pi process gone request_id=orphaned worktree=/work/gone"),
            1);
  EXPECT_EQ(
      log.count("warning pi permission respond failed request_id=unheard session_id=pi:/s/unheard.jsonl "
                "error=\"agent error: pi stdin write: "),
      1)
      << log.text();
}

TEST(PiAnswerQuestion, SendsTheReplyAsAJsonTextAndReportsItSettled) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    auto host = bench.add_host("/work/tree-q", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    {
      // The loop reads the same routes, so the change is made under their mutex, which is released
      // before the next co_await. The reply_to must reappear on the settled frame below.
      std::lock_guard lock(bench.shared().routes_mutex);
      bench.shared().routes.at(session.id).reply_to = "req-9";
    }
    co_await host->inputs_until_ping();
    bench.add_pending_question("q-1", session.id, "call-1");
    bench.add_pending_question("q-2", session.id, "call-2");

    // These answers are an object and not an array: the host gets an empty list in their place,
    // while the settled event carries the text {"a":1} unchanged.
    backend::AnswerQuestion object_answers{
        .request_id = "q-1", .answers = R"({"a":1})", .answered_by = "actor-1"};
    co_await bench.send(std::move(object_answers));
    backend::AnswerQuestion rejected{
        .request_id = "q-2", .answers = R"([["x"]])", .answered_by = "actor-2", .rejected = true};
    co_await bench.send(std::move(rejected));
    co_await bench.barrier();
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    // The reply is JSON text inside a JSON string, hence the escaped quotes, and the comparison is
    // byte for byte, key order included. A rejected question still carries its answers, with
    // rejected set to true.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            R"({"type":"extension_ui_response","id":"q-1","value":"{\"answers\":[],\"answeredBy\":\"actor-1\",)"
            R"(\"rejected\":false}"})",
            R"({"type":"extension_ui_response","id":"q-2","value":"{\"answers\":[[\"x\"]],)"
            R"(\"answeredBy\":\"actor-2\",\"rejected\":true}"})"}));

    const std::vector<runtime::events::AcpEventFrame> frames = co_await session.frames_before_marker();
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() == 2) {
      // The whole frame is compared here, so a missing reply_to would fail; the second check looks
      // at the event alone.
      EXPECT_EQ(frames[0],
                runtime::events::AcpEventFrame(
                    session.id, question_settled_event("q-1", "call-1", R"({"a":1})", "actor-1", false))
                    .with_reply_to("req-9"));
      EXPECT_EQ(frames[1].event, question_settled_event("q-2", "call-2", R"([["x"]])", "actor-2", true));
    }
    EXPECT_TRUE(bench.pending_question_ids().empty());

    backend::AnswerQuestion again{.request_id = "q-1", .answers = "[]", .answered_by = "actor-1"};
    co_await bench.send(std::move(again));
    co_await bench.barrier();
    const std::vector<std::string> no_lines = co_await host->inputs_until_ping();
    EXPECT_TRUE(no_lines.empty());
    const std::vector<runtime::events::AcpEventFrame> no_frames = co_await session.frames_before_marker();
    EXPECT_TRUE(no_frames.empty());
  }());
  EXPECT_EQ(log.count("warning no pending pi question request found request_id=q-1"), 1);
}

TEST(PiAnswerQuestion, AReplyThatCouldNotBeWrittenStaysPendingAndSettlesOnce) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await current_executor();
    LoopBench bench(executor);
    auto host = bench.add_host("/work/tree-r", PiSessionMode::Host);
    TestSession session = co_await bench.open_session(*host);
    co_await host->inputs_until_ping();
    // The host's process is alive, but its input cannot be written.
    process::PiProcess::Init init{.generation_id = "pi-deaf", .client = broken_client(executor)};
    // This takes the place of the real host under the same key. The route names the key and not
    // the process, so the next answer goes to the broken client without touching the route.
    bench.shared().pool.insert(
        host->key(), std::make_shared<process::PiProcess>(
                         std::move(init), std::move(*platform::PipedChild::spawn({.argv = {"/bin/cat"}}))));
    bench.add_pending_question("q-r", session.id, "call-r");

    backend::AnswerQuestion first{.request_id = "q-r", .answers = "[1]", .answered_by = "actor-1"};
    co_await bench.send(std::move(first));
    co_await bench.barrier();
    // The entry must survive the failed write for a retry to be possible, and no settled event may
    // go out, or the runtime would take the question as answered.
    EXPECT_EQ(bench.pending_question_ids(), std::vector<std::string>{"q-r"});
    const std::vector<runtime::events::AcpEventFrame> unsettled = co_await session.frames_before_marker();
    EXPECT_TRUE(unsettled.empty());

    bench.shared().pool.insert(host->key(), host->process());
    backend::AnswerQuestion retry{.request_id = "q-r", .answers = "[2]", .answered_by = "actor-1"};
    co_await bench.send(std::move(retry));
    co_await bench.barrier();
    EXPECT_TRUE(bench.pending_question_ids().empty());
    const std::vector<std::string> lines = co_await host->inputs_until_ping();
    // One line and one event: the first attempt leaves no trace, and the event carries the retry's
    // [2] and not the [1] that was never delivered.
    EXPECT_EQ(lines.size(), 1u);
    const std::vector<runtime::events::AcpEventFrame> frames = co_await session.frames_before_marker();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].event, question_settled_event("q-r", "call-r", "[2]", "actor-1", false));
    }
  }());
  EXPECT_EQ(log.count("warning pi question reply failed request_id=q-r session_id="), 1) << log.text();
}

TEST(PiAnswerQuestion, AQuestionWithoutRouteOrHostIsDropped) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    bench.add_pending_question("q-unrouted", "pi:/nowhere.jsonl", "call-1");
    TestSession orphan = bench.route("pi:/s/orphan.jsonl", "/s/orphan.jsonl",
                                     process::PoolKey{.env_fingerprint = "fp", .worktree = "/work/gone"});
    bench.add_pending_question("q-orphaned", orphan.id, "call-2");
    for (const char* id : {"q-unrouted", "q-orphaned"}) {
      backend::AnswerQuestion answer{.request_id = id, .answers = "[]", .answered_by = "a"};
      co_await bench.send(std::move(answer));
    }
    co_await bench.barrier();
    // A missing route or process drops the question for good, unlike a failed write, after which
    // it stays pending; the orphan's channel gets no settled event either.
    EXPECT_TRUE(bench.pending_question_ids().empty());
    const std::vector<runtime::events::AcpEventFrame> frames = co_await orphan.frames_before_marker();
    EXPECT_TRUE(frames.empty());
  }());
  EXPECT_EQ(
      log.count(
          "warning question reply: session unrouted request_id=q-unrouted session_id=pi:/nowhere.jsonl"),
      1);
  EXPECT_EQ(log.count("warning question reply: pi process gone request_id=q-orphaned worktree=/work/gone"),
            1);
}

TEST(PiEmitQuestionSettled, ADroppedEventOrAMissingRouteIsLogged) {
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    TestSession gone = bench.route("pi:/s/gone.jsonl", "/s/gone.jsonl", process::PoolKey{});
    // The runtime has gone: once the sink has noticed, it refuses frames.
    gone.frames.close();
    kesh::AcpEvent probe;
    // The sink takes frames until its forwarding has met the closed channel. Each post gives the
    // executor a turn for that; a loop that sent without yielding could keep it from ever running.
    for (;;) {
      const auto queued = gone.sink->send(runtime::events::AcpEventFrame(gone.id, probe));
      if (!queued) break;
      co_await asio::post(co_await current_executor(), asio::use_awaitable);
    }
    emit_question_settled(bench.shared(), gone.id, "q-1", "call", "[]", "a", false);
    emit_question_settled(bench.shared(), "pi:/s/none.jsonl", "q-2", "call", "[]", "a", false);
  }());
  EXPECT_EQ(log.count("warning question settled event dropped request_id=q-1 session_id=pi:/s/gone.jsonl "
                      "error=\"the runtime's event channel is closed\""),
            1)
      << log.text();
  EXPECT_EQ(
      log.count("warning question settled: session unrouted session_id=pi:/s/none.jsonl request_id=q-2"), 1);
}

TEST(PiGuardSwitch, ABusySingleSessionHostRefusesAndNamesWhatItHolds) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([&]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    // In this mode the host holds one current session, which `open_session` records and the
    // refusal names.
    auto host = bench.add_host("/work/tree-g", PiSessionMode::LegacyRpc);
    TestSession session = co_await bench.open_session(*host);

    auto idle = co_await guard_switch(*host->process(), "pi:/s/next.jsonl");
    EXPECT_TRUE(idle.has_value());

    // A turn waiting on its dialog keeps the host streaming.
    Json prompt = Json::object();
    prompt["type"] = "prompt";
    // No sessionId is sent, since a single-session host runs the prompt in its current session.
    prompt["message"] = "[confirm]";
    const auto accepted = co_await host->client()->request(std::move(prompt));
    EXPECT_TRUE(accepted.has_value());
    // Waiting for the dialog makes sure the turn is under way before the guard asks for the state.
    const std::optional<Json> dialog = co_await host->next_record_of("extension_ui_request");
    EXPECT_TRUE(dialog.has_value());
    auto busy = co_await guard_switch(*host->process(), "pi:/s/next.jsonl");
    EXPECT_FALSE(busy.has_value());
    if (!busy) {
      EXPECT_EQ(busy.error().message(),
                "agent error: pi is mid-turn on another session (" + session.id + "); retry when it settles");
    }
    EXPECT_EQ(log.count("warning pi switch refused: child is mid-turn target_session=pi:/s/next.jsonl "
                        "holding_session=" +
                        session.id),
              1)
        << log.text();
  }());
}

TEST(PiGuardSwitch, AHostThatCannotTellItsStateCountsAsBusy) {
  quorval::testing::TempHome home;
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    LoopBench bench(co_await current_executor());
    // No session is opened here: in this mode `new_session` asks for get_state as well, which this
    // fault makes the host refuse. So no current session is recorded, and the message and the log
    // show an empty name.
    auto host = bench.add_host("/work/tree-h", PiSessionMode::LegacyRpc, {"fail-on=get_state"});
    auto refused = co_await guard_switch(*host->process(), "pi:/s/next.jsonl");
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().message(),
                "agent error: pi is mid-turn on another session (); retry when it settles");
    }
  }());
  // The refusal reads like the one for a busy host, so this warning is where the real cause can be
  // found.
  EXPECT_EQ(
      log.count("warning pi get_state failed; treating the child as busy error=\"agent error: pi get_state "
                "failed: refused: get_state\""),
      1)
      << log.text();
  EXPECT_EQ(log.count("holding_session=\"\""), 1);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
