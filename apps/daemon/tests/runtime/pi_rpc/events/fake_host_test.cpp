// The host records of a real (fake) agent host over real pipes: its output
// read by the reader task that hands every record to dispatch_host_record
// and the end of its output to host_output_ended.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "pi_rpc/acp_print.hpp"
#include "pi_rpc/events/harness.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;
using testing::AcpEventFrame;
using testing::Backend;
using testing::EventReceiver;
using testing::json;
using testing::next_frame;
using testing::test_key;

kesh::AcpEvent output(std::string text) {
  kesh::AcpEvent event;
  // Events are compared as a whole, so is_complete must be false here to match both streamed and
  // replayed text.
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{.text = std::move(text), .is_complete = false}};
  return event;
}

kesh::AcpEvent thinking(std::string text) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Thinking{kesh::AcpThinking{.text = std::move(text)}};
  return event;
}

// Looks only at the kind of event, not at the status it carries. The event must be set, because
// the optional is dereferenced without a check.
bool is_idle(const AcpEventFrame& frame) {
  return std::holds_alternative<kesh::AcpEvent::StatusChange>(*frame.event.event);
}

// Frames up to and including the turn's closing status change.
asio::awaitable<std::vector<AcpEventFrame>> frames_until_idle(EventReceiver& receiver) {
  std::vector<AcpEventFrame> frames;
  while (true) {
    std::optional<AcpEventFrame> frame = co_await next_frame(receiver);
    // With no further frame the ones gathered so far are returned, so a turn that never closes
    // shows up as a wrong size in the caller.
    if (!frame) co_return frames;
    frames.push_back(std::move(*frame));
    // Tests the stored frame, because the local one has just been moved from.
    if (is_idle(frames.back())) co_return frames;
  }
}

std::string kind(const kesh::AcpEvent& event) {
  // Gives the name of the variant's active arm, or an empty string when no event is set, so it can
  // be used on a frame before its arm is known.
  return event.event ? std::visit([](const auto& arm) { return std::string(arm.kName); }, *event.event) : "";
}

// A session file as the agent persists it: a header, then one entry a line.
std::filesystem::path write_session(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto file = dir / "s1.jsonl";
  // The stream is closed when the function returns, so the file is complete on disk before a host
  // opens it.
  std::ofstream out(file);
  for (
      const char* line : {
          R"({"type":"session","id":"s"})",
          R"({"type":"message","id":"e1","message":{"role":"user","content":"hi"}})",
          R"({"type":"message","id":"e2","message":{"role":"assistant","content":[{"type":"text","text":"earlier"}]}})",
          R"({"type":"message","id":"e3","message":{"role":"user","content":"list files"}})",
          R"({"type":"message","id":"e4","message":{"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"Hello world"},{"type":"toolCall","id":"c1"}]}})",
          R"({"type":"message","id":"e5","message":{"role":"toolResult","toolCallId":"c1","content":[{"type":"text","text":"listing"}]}})",
      })
    out << line << "\n";
  return file;
}

// What the crashing host writes of the turn before it dies: the turn's start,
// the first bytes of its text block (content index 1) and the tool's start.
Json turn_so_far(const std::string& session) {
  Json emit = Json::object();
  emit["type"] = "emit";
  emit["lines"] = Json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, not an array of
  // arrays.
  Json start = {{"type", "agent_start"}, {"sessionId", session}};
  // The index ties this delta to entry e4 of the session file, where block 0 is the thinking
  // "plan" and block 1 the text "Hello world". With "Hel" already sent for block 1, a replay owes
  // all of block 0 and just "lo world" of block 1.
  Json delta = {{"type", "message_update"},
                {"sessionId", session},
                {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hel"}, {"contentIndex", 1}}}};
  // The id c1 is that of the tool call in e4 and of the result in e5, so a replay can send the
  // result without announcing the tool a second time.
  Json tool = {
      {"type", "tool_execution_start"}, {"sessionId", session}, {"toolCallId", "c1"}, {"toolName", "bash"}};
  // Each record is added as text, not as a nested object, so the host gets finished lines to
  // write. The order matters: the turn has to start before its text and its tool.
  for (const Json& line : {start, delta, tool})
    emit["lines"].push_back(line.dump());
  return emit;
}

// Plays the end of a host's output against a session file on disk. SetUp writes the file, attach
// routes a session to it, and run_turn makes one host stream part of a turn and then go away,
// returning the frames up to the closing status. The tests vary the leaf, the session id and the
// kind of hosts, and see whether the rest of the turn is replayed from the file before it closes.
class HostOutputEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = write_session(home_.home() / "sessions");
    // The id is "pi:" plus the file's path, which is the id a host reports on reopening that file.
    // A route under another id is refused a replay.
    session_ = "pi:" + file_.string();
  }

  EventReceiver attach(const std::string& session, std::optional<std::string> leaf) {
    return backend_.attach(session, test_key(), [&](Route& route) {
      route.session_path = file_.string();
      // The leaf is the last entry known to be complete. With "e2" the entries e3 to e5 are still
      // open to replay; with no leaf there is no point to start from.
      route.completed_leaf_id = std::move(leaf);
      route.reply_to = "kesh-7";
    });
  }

  // The crashing host writes the turn so far, then ends as `end` says.
  enum class End { Crash, Killed };
  std::vector<AcpEventFrame> run_turn(const std::shared_ptr<process::PiProcess>& host,
                                      const std::string& session, EventReceiver& frames, End end) {
    std::vector<AcpEventFrame> got;
    // The lambda is called on the spot, and its closure lives until the end of this statement. The
    // references it captures stay valid because run drives the coroutine before the statement
    // ends.
    backend_.run([&]() -> asio::awaitable<void> {
      Json emit = turn_so_far(session);
      auto emitted = co_await host->client()->request(std::move(emit));
      // A coroutine cannot use the ASSERT macros, since they contain a plain return, so the checks
      // inside these bodies are EXPECT.
      EXPECT_TRUE(emitted) << emitted.error().message();
      if (end == End::Crash) {
        Json exit = json(R"({"type":"exit","status":1})");
        auto exited = co_await host->client()->request(std::move(exit));
        // The host exits instead of answering, so this request has to fail; a success would mean
        // the crash did not happen.
        EXPECT_FALSE(exited);
      } else {
        // Here the daemon itself ends the host, which has to be told apart from a crash: no replay
        // follows.
        host->kill();
      }
      got = co_await frames_until_idle(frames);
      // Polls for the reader's log line as well, so the caller's checks on the log and the hosts
      // do not run before the end of the output has been noted.
      const bool closed = co_await testing::eventually(
          [&] { return log_.count("pi stdout closed worktree=/work/tree") > 0; });
      EXPECT_TRUE(closed) << log_.text();
    }());
    return got;
  }

  // Declared before the backend, so the temporary home is still there while the backend and its
  // hosts are torn down.
  quorval::testing::TempHome home_;
  keshd::testing::LogCapture log_;
  Backend backend_;
  std::filesystem::path file_;
  std::string session_;
};

// Two streamed frames, three replayed ones and the closing status make six. From e4 come the
// thinking "plan" and the tail "lo world", and from e5 the tool's result; the user entry e3 and
// the tool call already announced add nothing.
TEST_F(HostOutputEndTest, ACrashedHostsTurnIsReplayedFromItsSessionThenClosed) {
  auto frames = attach(session_, "e2");
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  // The crashing host is kept out of the pool, so the session is reopened on the replacement and
  // not on the host that is about to die.
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});

  const auto got = run_turn(crashing, session_, frames, End::Crash);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].event, output("Hel"));
  EXPECT_EQ(kind(got[1].event), "ToolUse");
  EXPECT_EQ(got[2].event, thinking("plan")) << "replayed: never streamed";
  EXPECT_EQ(got[3].event, output("lo world")) << "replayed: the unsent tail only";
  ASSERT_EQ(kind(got[4].event), "ToolResult") << "replayed: the tool in flight";
  EXPECT_EQ(std::get<kesh::AcpEvent::ToolResult>(*got[4].event.event).value.summary, "listing");
  EXPECT_EQ(got[5].event, translate::turn_idle_event());
  // Replayed frames must carry the same reply_to and session id as the streamed ones, or the
  // receiver could not join them to the turn.
  for (const auto& frame : got) {
    EXPECT_EQ(frame.reply_to, "kesh-7");
    EXPECT_EQ(frame.acp_session_id, session_);
  }
  EXPECT_EQ(
      log_.count("info pi crash backfill replayed persisted tail session_id=" + session_ + " replayed=3"), 1)
      << log_.text();
  // Other tasks may use the set of open sessions, so it is read under its mutex.
  std::lock_guard lock(replacement->open_sessions_mutex);
  EXPECT_TRUE(replacement->open_sessions.contains(session_)) << "the session is open on the live host";
  EXPECT_FALSE(backend_.route(session_).in_turn);
}

TEST_F(HostOutputEndTest, AHostTheDaemonKilledClosesItsTurnWithoutReplay) {
  auto frames = attach(session_, "e2");
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  auto killed = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});

  const auto got = run_turn(killed, session_, frames, End::Killed);
  // The three frames are the streamed text, the tool's start and the closing status.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, output("Hel"));
  EXPECT_EQ(got[2].event, translate::turn_idle_event());
  // Neither the success line nor the failure line may appear, which shows that a replay was not
  // even tried.
  EXPECT_EQ(log_.count("replayed persisted tail"), 0);
  EXPECT_EQ(log_.count("crash backfill failed"), 0);
  std::lock_guard lock(replacement->open_sessions_mutex);
  // An empty set shows that the session was not reopened on the replacement, although a leaf was
  // known and the host was available.
  EXPECT_TRUE(replacement->open_sessions.empty());
}

TEST_F(HostOutputEndTest, ASingleSessionHostClosesItsTurnWithoutReplay) {
  auto frames = attach(session_, "e2");
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  // Same crash and same leaf as in the replayed case; the legacy flag on the crashing host is the
  // one difference, and it alone rules the replay out.
  auto legacy = testing::start_fake_host(backend_.shared, test_key(), {.legacy = true, .in_pool = false});

  const auto got = run_turn(legacy, session_, frames, End::Crash);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].event, translate::turn_idle_event());
  EXPECT_EQ(log_.count("replayed persisted tail"), 0);
  EXPECT_EQ(log_.count("crash backfill failed"), 0);
}

TEST_F(HostOutputEndTest, WithoutAKnownLeafTheTurnClosesWithoutReplayOrWarning) {
  // The missing leaf is a normal state and not an error, so the turn closes with no warning in the
  // log.
  auto frames = attach(session_, std::nullopt);
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});

  const auto got = run_turn(crashing, session_, frames, End::Crash);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].event, translate::turn_idle_event());
  EXPECT_EQ(log_.count("replayed persisted tail"), 0);
  EXPECT_EQ(log_.count("crash backfill failed"), 0);
}

TEST_F(HostOutputEndTest, AReplacementOnASingleSessionHostReplaysNothing) {
  auto frames = attach(session_, "e2");
  // Here the flag is on the replacement instead. The crashed host's turn could be replayed, but
  // the host that would reopen it is not suited, and that too passes without a warning.
  auto replacement = testing::start_fake_host(backend_.shared, test_key(), {.legacy = true});
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});

  const auto got = run_turn(crashing, session_, frames, End::Crash);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(log_.count("replayed persisted tail"), 0);
  EXPECT_EQ(log_.count("crash backfill failed"), 0);
}

TEST_F(HostOutputEndTest, ASessionReopenedUnderAnotherIdIsClosedWithoutReplay) {
  // The route uses this id while its session_path still points to the real file. Reopening the
  // file reports session_, so the ids differ and the entries must not be sent under the wrong
  // session.
  const std::string other = "pi:/not/the/file.jsonl";
  auto frames = attach(other, "e2");
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});

  const auto got = run_turn(crashing, other, frames, End::Crash);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].event, translate::turn_idle_event());
  // Unlike the cases where no replay is tried, this one got as far as reopening the session, so
  // the failure is logged with the path, the id found and the id expected.
  EXPECT_EQ(log_.count("warning pi crash backfill failed; closing turn without replay session_id=" + other +
                       " error=\"agent error: pi host reopened " + file_.string() + " as " + session_ +
                       ", expected " + other + "\""),
            1)
      << log_.text();
}

TEST_F(HostOutputEndTest, AnUnknownLeafFailsTheReplayAndTheTurnStillCloses) {
  // The session id matches the file, so reopening works and the failure comes one step later, when
  // the entries after a leaf the file does not hold are asked for.
  auto frames = attach(session_, "e-unknown");
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});

  const auto got = run_turn(crashing, session_, frames, End::Crash);
  ASSERT_EQ(got.size(), 3u);
  // A failed replay must not keep the turn open, or the receiver would wait for a closing status
  // that never comes.
  EXPECT_EQ(got[2].event, translate::turn_idle_event());
  EXPECT_EQ(log_.count("pi crash backfill failed; closing turn without replay session_id=" + session_ +
                       " error=\"agent error: pi get_entries failed: Entry not found: e-unknown\""),
            1)
      << log_.text();
}

// No turn_so_far is emitted, so the route never enters a turn. The host's end then sends no frame
// at all, while the command in flight still fails with the exit message.
TEST_F(HostOutputEndTest, WithoutAnOpenTurnNothingIsClosedButWaitingCommandsFail) {
  auto frames = attach(session_, "e2");
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});
  backend_.run([&]() -> asio::awaitable<void> {
    Json exit = json(R"({"type":"exit","status":1})");
    auto exited = co_await crashing->client()->request(std::move(exit));
    EXPECT_EQ(exited.error().message(), "agent error: pi exit: process exited before responding");
    const bool closed = co_await testing::eventually(
        [&] { return log_.count("info pi stdout closed worktree=/work/tree") > 0; });
    EXPECT_TRUE(closed) << log_.text();
  }());
  EXPECT_TRUE(backend_.frames(frames).empty());
}

// The end of a host's output closes its open turns first, a crashed host's
// after the replay that waits on another host; only then do the commands
// still waiting on it fail, so a caller woken by that failure finds the turn
// already closed.
TEST_F(HostOutputEndTest, OpenTurnsCloseBeforeWaitingCommandsFail) {
  auto frames = backend_.attach(session_, test_key(), [&](Route& route) {
    route.session_path = file_.string();
    route.completed_leaf_id = "e2";
    // Marks the turn as open by hand, since the host sends no agent_start in this test.
    route.in_turn = true;
  });
  auto replacement = testing::start_fake_host(backend_.shared, test_key());
  auto crashing = testing::start_fake_host(backend_.shared, test_key(), {.in_pool = false});
  backend_.run([&]() -> asio::awaitable<void> {
    Json exit = json(R"({"type":"exit","status":1})");
    auto exited = co_await crashing->client()->request(std::move(exit));
    EXPECT_FALSE(exited);
    {
      // The flag is read directly after the failed request, with no wait between, because a poll
      // would hide a wrong order. The inner block frees the lock before the next co_await, where a
      // held mutex could block the tasks that need the routes.
      std::lock_guard lock(backend_.shared->routes_mutex);
      EXPECT_FALSE(backend_.route(session_).in_turn) << "replayed and closed before the command failed";
    }
    const bool closed = co_await testing::eventually(
        [&] { return log_.count("info pi stdout closed worktree=/work/tree") > 0; });
    EXPECT_TRUE(closed) << log_.text();
  }());
  const auto got = backend_.frames(frames);
  ASSERT_FALSE(got.empty());
  // Only the last frame is pinned down: whatever the replay sends has to come before the closing
  // status.
  EXPECT_EQ(got.back().event, translate::turn_idle_event());
}

// A dialog of a running turn, answered by the user, and the rest of the turn.
class FakeHostDialogTest : public ::testing::Test {
 protected:
  // The host picks the session id, so a session has to be opened first; only then can a route be
  // attached under that id and a prompt be sent.
  std::string open_session(const std::shared_ptr<process::PiProcess>& host) {
    std::string id;
    backend_.run([&]() -> asio::awaitable<void> {
      Json create = json(R"({"type":"new_session"})");
      auto created = co_await host->client()->request(std::move(create));
      id = created.value()["data"]["sessionId"].get<std::string>();
    }());
    return id;
  }

  // The "[confirm]" in the message makes the fake host ask for permission before it runs its tool.
  // The prompt request is answered once the prompt is accepted, not when the turn ends, so this
  // returns with the first frame while the dialog may still be waiting.
  asio::awaitable<std::optional<AcpEventFrame>> prompt(const std::shared_ptr<process::PiProcess>& host,
                                                       const std::string& session, EventReceiver& frames) {
    Json prompt = {{"type", "prompt"}, {"sessionId", session}, {"message", "[confirm] check the tree"}};
    auto accepted = co_await host->client()->request(std::move(prompt));
    EXPECT_TRUE(accepted);
    co_return co_await next_frame(frames);
  }

  quorval::testing::TempHome home_;
  Backend backend_;
};

TEST_F(FakeHostDialogTest, APermissionRaisedMidTurnWaitsForTheUsersAnswer) {
  auto host = testing::start_fake_host(backend_.shared, test_key(), {.session_dir = home_.home() / "s"});
  const std::string session = open_session(host);
  auto frames = backend_.attach(session, test_key(), [](Route& route) { route.reply_to = "kesh-2"; });
  backend_.run([&]() -> asio::awaitable<void> {
    std::optional<AcpEventFrame> asked = co_await prompt(host, session, frames);
    EXPECT_TRUE(asked && kind(asked->event) == "PermissionRequest");
    // Leaves by hand when no frame came, since the lines below dereference it.
    if (!asked) co_return;
    const auto& request = std::get<kesh::AcpEvent::PermissionRequest>(*asked->event.event).value;
    EXPECT_EQ(request.tool_name, "Allow bash?");
    EXPECT_EQ(asked->reply_to, "kesh-2");
    {
      // Read under its mutex, in a block of its own so that the lock is gone before the coroutine
      // suspends on the write.
      std::lock_guard lock(backend_.shared->permissions_mutex);
      const auto& pending = backend_.shared->pending_permissions.at(request.request_id);
      EXPECT_EQ(pending.acp_session_id, session);
      EXPECT_EQ(pending.always_pattern, "git *");
    }
    // What the command loop writes when the user allows it.
    Json allow = {{"type", "extension_ui_response"}, {"id", request.request_id}, {"confirmed", true}};
    // The record is itself an answer to the host's dialog, so it is sent with notify and no
    // response is awaited.
    auto written = co_await host->client()->notify(allow);
    EXPECT_TRUE(written);
    // The tool's frames come only after the answer has been written, which shows that the turn was
    // held up by the dialog. The result "confirmed" shows that the host received the yes.
    std::optional<AcpEventFrame> use = co_await next_frame(frames);
    std::optional<AcpEventFrame> result = co_await next_frame(frames);
    std::optional<AcpEventFrame> reply = co_await next_frame(frames);
    EXPECT_TRUE(use && kind(use->event) == "ToolUse");
    EXPECT_TRUE(result && kind(result->event) == "ToolResult");
    if (result) {
      EXPECT_EQ(std::get<kesh::AcpEvent::ToolResult>(*result->event.event).value.summary, "confirmed");
    }
    EXPECT_TRUE(reply && reply->event == output("echo: [confirm] check the tree"));
  }());
}

TEST_F(FakeHostDialogTest, AFullAccessSessionsPermissionIsAllowedWithoutAsking) {
  auto host = testing::start_fake_host(backend_.shared, test_key(), {.session_dir = home_.home() / "s"});
  const std::string session = open_session(host);
  auto frames = backend_.attach(session, test_key(), [](Route& route) { route.full_access = true; });
  backend_.run([&]() -> asio::awaitable<void> {
    std::optional<AcpEventFrame> first = co_await prompt(host, session, frames);
    // The first frame is already the tool's start: the permission was answered on the way and no
    // PermissionRequest reached the receiver.
    EXPECT_TRUE(first && kind(first->event) == "ToolUse");
    std::optional<AcpEventFrame> result = co_await next_frame(frames);
    EXPECT_TRUE(result && kind(result->event) == "ToolResult");
    if (result) {
      EXPECT_EQ(std::get<kesh::AcpEvent::ToolResult>(*result->event.event).value.summary, "confirmed");
    }
    // The leaf id is set at the end of the turn, after the frames read above, so it has to be
    // polled for. Each poll takes the routes lock and frees it on return, which lets the reader
    // update the route in between.
    const bool ended = co_await testing::eventually([&] {
      std::lock_guard lock(backend_.shared->routes_mutex);
      return backend_.route(session).completed_leaf_id.has_value();
    });
    EXPECT_TRUE(ended) << "the turn's agent_end leaves its leaf id";
  }());
  EXPECT_TRUE(backend_.shared->pending_permissions.empty());
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
