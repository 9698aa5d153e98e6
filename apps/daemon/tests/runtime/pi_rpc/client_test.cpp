#include "runtime/pi_rpc/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_pi_host.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using keshd::testing::FakePiHost;
using keshd::testing::FakePiHostOptions;
using keshd::testing::run_awaitable;
using Result = std::expected<Json, KeshError>;

std::string error_text(const Result& result) {
  return result ? std::string("(succeeded)") : result.error().message();
}

// A command from its JSON text. (GCC 12 cannot keep the array behind a braced
// list alive across a co_await in the same expression.)
Json cmd(const char* text) {
  return Json::parse(text);
}

asio::awaitable<asio::any_io_executor> executor() {
  co_return co_await asio::this_coro::executor;
}

// Answers come back newest first, yet each request gets its own, and ids
// count from 1 in the order the requests took them.
TEST(PiClientTest, IdsCountFromOneAndAnswersFindTheirRequestsInAnyOrder) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.faults = {"reverse=2"}};
    FakePiHost host(co_await executor(), options);
    auto [first, second] = co_await (host.client()->request(cmd(R"({"type":"echo","marker":"first"})")) &&
                                     host.client()->request(cmd(R"({"type":"echo","marker":"second"})")));
    EXPECT_EQ(first.value()["id"], "kesh-1");
    EXPECT_EQ(first.value()["data"]["marker"], "first");
    EXPECT_EQ(second.value()["id"], "kesh-2");
    EXPECT_EQ(second.value()["data"]["marker"], "second");

    // An id the caller set is replaced; the whole response comes back.
    auto [third, fourth] = co_await (host.client()->request(cmd(R"({"type":"echo","id":"mine"})")) &&
                                     host.client()->request(cmd(R"({"type":"ping"})")));
    EXPECT_EQ(third.value()["data"]["id"], "kesh-3");
    EXPECT_EQ(fourth.value(), Json::parse(R"({"type":"response","command":"ping","success":true,"id":"kesh-4",
                                              "data":{"protocol":1,"piVersion":"0.0.0-fake","sessions":0}})"));
    EXPECT_EQ(host.client()->pending_count(), 0u);
  }());
}

TEST(PiClientTest, FailedAnswersAndMalformedCommandsReadAsTheirTexts) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options;
    FakePiHost host(co_await executor(), options);
    struct Case {
      const char* name;
      Json command;
      const char* error;  // nullptr: succeeds
    };
    const std::vector<Case> cases = {
        {"failure with text", {{"type", "nope"}}, "agent error: pi nope failed: Unknown command: nope"},
        {"failure without text",
         {{"type", "reply"}, {"reply", {{"success", false}, {"error", 42}}}},
         "agent error: pi reply failed: unknown error"},
        {"no type", {{"foo", 1}}, "agent error: pi ? failed: Unknown command: undefined"},
        {"type not a string", {{"type", 5}}, "agent error: pi ? failed: Unknown command: 5"},
        {"success absent", {{"type", "reply"}, {"reply", {{"data", 1}}}}, nullptr},
        {"success not a boolean", {{"type", "reply"}, {"reply", {{"success", "false"}}}}, nullptr},
        {"array", Json::array({1, 2}), "agent error: pi command must be an object"},
        {"string", Json("ping"), "agent error: pi command must be an object"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Result result = co_await host.client()->request(c.command);
      if (c.error)
        EXPECT_EQ(error_text(result), c.error);
      else
        EXPECT_TRUE(result.has_value()) << error_text(result);
    }

    const Json bad = {{"type", "echo"}, {"text", "\xff"}};
    Result bad_text = co_await host.client()->request(bad);
    EXPECT_TRUE(error_text(bad_text).starts_with("agent error: pi command encode: ")) << error_text(bad_text);
    EXPECT_EQ(host.client()->pending_count(), 0u);
  }());
}

// The host never answers: the request gives up after its limit, and the
// answer arriving later is logged once and changes nothing.
TEST(PiClientTest, ARequestGivesUpAfterItsLimitAndALateAnswerIsOnlyLogged) {
  quorval::testing::TempHome home;
  keshd::testing::LogCapture logs;
  run_awaitable([&]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.client = {.request_timeout = std::chrono::milliseconds(100)}};
    FakePiHost host(co_await executor(), options);
    Result held = co_await host.client()->request(cmd(R"({"type":"hold"})"));
    EXPECT_EQ(error_text(held), "agent error: pi hold: response timed out");
    EXPECT_EQ(host.client()->pending_count(), 0u);

    // Notifications: the held answer comes, then the marker, in this order.
    EXPECT_TRUE((co_await host.client()->notify(cmd(R"({"type":"release"})"))).has_value());
    EXPECT_TRUE((co_await host.client()->notify(cmd(R"({"type":"emit","lines":["{\"type\":\"marker\"}"]})")))
                    .has_value());
    EXPECT_TRUE((co_await host.next_record_of("marker")).has_value());
  }());
  EXPECT_EQ(logs.count("pi response with no pending request id=kesh-1"), 1) << logs.text();
}

// When the host's output ends, every waiting request fails at once with its
// own label, long before its limit.
TEST(PiClientTest, AHostThatExitsFailsEveryWaitingRequest) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.client = {.request_timeout = std::chrono::seconds(60)}};
    FakePiHost host(co_await executor(), options);
    auto [a, b, c, exit] = co_await (host.client()->request(cmd(R"({"type":"hold"})")) &&
                                     host.client()->request(cmd(R"({"type":"hold"})")) &&
                                     host.client()->request(cmd(R"({"type":"hold"})")) &&
                                     host.client()->request(cmd(R"({"type":"exit","status":0})")));
    for (const Result* held : {&a, &b, &c})
      EXPECT_EQ(error_text(*held), "agent error: pi hold: process exited before responding");
    EXPECT_EQ(error_text(exit), "agent error: pi exit: process exited before responding");
    EXPECT_EQ(host.client()->pending_count(), 0u);
    EXPECT_EQ(co_await host.next_record_of("never"), std::nullopt) << "the reader has ended";
  }());
}

TEST(PiClientTest, AHostThatExitsInTheMiddleOfARequestFailsIt) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.faults = {"exit-on=get_state:5"},
                                    .client = {.request_timeout = std::chrono::seconds(60)}};
    FakePiHost host(co_await executor(), options);
    Result state = co_await host.client()->request(cmd(R"({"type":"get_state","sessionId":"pi:"})"));
    EXPECT_EQ(error_text(state), "agent error: pi get_state: process exited before responding");
    EXPECT_EQ(host.child().wait(), 5);
  }());
}

// A host that has gone takes no more commands: the write fails at once (and
// is no SIGPIPE, which would end the test program).
TEST(PiClientTest, ARequestAfterTheHostEndedFailsAtOnce) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.client = {.request_timeout = std::chrono::seconds(60)}};
    FakePiHost host(co_await executor(), options);
    EXPECT_TRUE((co_await host.client()->notify(cmd(R"({"type":"exit","status":0})"))).has_value());
    EXPECT_EQ(co_await host.next_record_of("never"), std::nullopt);
    EXPECT_EQ(host.child().wait(), 0);

    Result late = co_await host.client()->request(cmd(R"({"type":"ping"})"));
    EXPECT_EQ(error_text(late), "agent error: pi stdin write: Broken pipe (os error 32)");
    EXPECT_EQ(host.client()->pending_count(), 0u);
  }());
}

// Junk between records costs nothing: non-JSON lines are dropped (and
// logged), responses without a string id reach nobody without a warning,
// and records of unknown types are handed on for routing to ignore.
TEST(PiClientTest, GarbageBetweenRecordsIsDropped) {
  quorval::testing::TempHome home;
  keshd::testing::LogCapture logs;
  run_awaitable([&]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.faults = {"garbage"}};
    FakePiHost host(co_await executor(), options);
    Result ping = co_await host.client()->request(cmd(R"({"type":"ping"})"));
    EXPECT_EQ(ping.value()["data"]["protocol"], 1);
    std::optional<Json> ready = co_await host.next_record();
    EXPECT_TRUE(ready.has_value());
    if (!ready) co_return;
    EXPECT_EQ(*ready, Json::parse(R"([1,2,3])")) << "the first junk before host_ready that parses";
    const Json a_string = "a string";
    EXPECT_EQ(co_await host.next_record(), a_string);
    EXPECT_EQ((co_await host.next_record()).value()["type"], "mystery_event");
    EXPECT_EQ((co_await host.next_record()).value()["type"], "host_ready");
    host.kill();
  }());
  // Five lines of junk before each of the two records; the lone carriage
  // return among them is a blank line, skipped without a word.
  EXPECT_EQ(logs.count("pi stdout non-JSON line dropped"), 8) << logs.text();
  EXPECT_EQ(logs.count("pi response with no pending request"), 0) << logs.text();
  EXPECT_EQ(logs.text().find("secret"), std::string::npos)
      << "the dropped text is not logged: " << logs.text();
}

// Only the line feed ends a record: U+2028 and U+2029 stay inside one, a
// carriage return before the line feed is white space to JSON, and one in
// the middle of a line does not split it.
TEST(PiClientTest, OnlyTheLineFeedEndsARecord) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.faults = {"no-ready"}};
    FakePiHost host(co_await executor(), options);
    const std::string separators = "a\u2028b\u2029c";
    const Json echo_command = {{"type", "echo"}, {"text", separators + "\nd\r"}};
    Result echo = co_await host.client()->request(echo_command);
    EXPECT_EQ(echo.value()["data"]["text"], separators + "\nd\r");

    const Json lines = {R"({"type":"one","text":")" + separators + R"("})", "{\"type\":\"crlf\"}\r",
                        "{\"type\":\"a\"}\r{\"type\":\"b\"}", R"({"type":"last"})"};
    const Json emit = {{"type", "emit"}, {"lines", lines}};
    EXPECT_TRUE((co_await host.client()->request(emit)).has_value());
    const Json one = Json::parse(R"({"type":"one","text":")" + separators + "\"}");
    EXPECT_EQ((co_await host.next_record()).value(), one);
    EXPECT_EQ((co_await host.next_record()).value()["type"], "crlf");
    EXPECT_EQ((co_await host.next_record()).value()["type"], "last");
  }());
}

// A line over the limit is skipped to its end; the records after it still
// arrive, and a long line within the limit arrives whole.
TEST(PiClientTest, LinesOverTheLimitAreDroppedWhole) {
  quorval::testing::TempHome home;
  keshd::testing::LogCapture logs;
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::size_t bytes;
    bool delivered;
  };
  for (const Case c : {Case{kLimit / 2, true}, Case{kLimit * 3, false}}) {
    SCOPED_TRACE(c.bytes);
    run_awaitable([&]() -> asio::awaitable<void> {
      const FakePiHostOptions options{.faults = {"long-line=" + std::to_string(c.bytes), "no-ready"},
                                      .output = {.max_line_bytes = kLimit}};
      FakePiHost host(co_await executor(), options);
      Result ping = co_await host.client()->request(cmd(R"({"type":"ping"})"));
      EXPECT_TRUE(ping.has_value()) << error_text(ping);
      host.kill();
      std::optional<Json> record = co_await host.next_record();
      EXPECT_EQ(record.has_value(), c.delivered);
      if (record) {
        EXPECT_GT(record->value("padding", "").size(), kLimit / 2 - 100);
      }
    }());
  }
  EXPECT_EQ(logs.count("pi stdout line too long; dropped"), 1) << logs.text();
}

// Standard error is a separate pipe: a host flooding it is still answered
// while someone drains it.
TEST(PiClientTest, AStderrFloodDoesNotHoldUpAnswers) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.faults = {"stderr-flood=5000", "delay=10"}};
    FakePiHost host(co_await executor(), options);
    Result ping = co_await host.client()->request(cmd(R"({"type":"ping"})"));
    EXPECT_TRUE(ping.has_value()) << error_text(ping);
    host.kill();
    // How much of the flood the host got out before it was killed varies; what
    // came arrived whole and in order.
    const std::vector<std::string> lines = co_await host.stderr_to_end();
    EXPECT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size() && i < 5000; ++i)
      EXPECT_EQ(lines[i], "[pi-host] flood line " + std::to_string(i) + " " + std::string(100, 'x'));
  }());
}

// Many tasks on several threads share one client: every line arrives whole
// (large lines take several writes each), every id is unique, and every
// answer reaches the task that asked.
TEST(PiClientTest, ConcurrentRequestsFromManyTasksEachGetTheirOwnAnswer) {
  quorval::testing::TempHome home;
  constexpr int kTasks = 12;
  constexpr int kRequests = 8;
  asio::io_context io;
  FakePiHost host(io.get_executor(), {.faults = {"no-ready"}});
  std::mutex mutex;
  std::set<std::string> ids;
  int answered = 0;
  int done = 0;
  for (int task = 0; task < kTasks; ++task) {
    asio::co_spawn(
        io,
        [&, task]() -> asio::awaitable<void> {
          for (int n = 0; n < kRequests; ++n) {
            const std::string marker = std::to_string(task) + "/" + std::to_string(n);
            const std::string payload(100 * 1024, static_cast<char>('a' + (task + n) % 26));
            const Json echo = {{"type", "echo"}, {"marker", marker}, {"payload", payload}};
            Result result = co_await host.client()->request(echo);
            EXPECT_TRUE(result.has_value()) << error_text(result);
            const std::lock_guard lock(mutex);
            if (result) {
              EXPECT_EQ((*result)["data"]["marker"], marker);
              EXPECT_EQ((*result)["data"]["payload"], payload);
              EXPECT_EQ((*result)["data"]["id"], (*result)["id"]);
              ids.insert((*result)["id"].get<std::string>());
              ++answered;
            }
            if (++done == kTasks * kRequests) host.kill();
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { io.run(); });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(answered, kTasks * kRequests);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks * kRequests));
  EXPECT_TRUE(ids.contains("kesh-1"));
  EXPECT_TRUE(ids.contains("kesh-" + std::to_string(kTasks * kRequests)));
}

// Both dialects through one client: the multi-session host names the
// session in every event; the single-session one names none.
TEST(PiClientTest, SpeaksBothDialects) {
  quorval::testing::TempHome home;
  run_awaitable([&]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.session_dir = home.home() / "sessions"};
    FakePiHost host(co_await executor(), options);
    EXPECT_EQ((co_await host.next_record()).value()["type"], "host_ready");
    Result opened = co_await host.client()->request(cmd(R"({"type":"new_session"})"));
    const std::string session = opened.value()["data"]["sessionId"].get<std::string>();
    EXPECT_TRUE(session.starts_with("pi:" + (home.home() / "sessions").string() + "/")) << session;

    const Json prompt_command = {{"type", "prompt"}, {"sessionId", session}, {"message", "look [confirm]"}};
    Result prompt = co_await host.client()->request(prompt_command);
    EXPECT_TRUE(prompt.has_value()) << error_text(prompt);
    std::optional<Json> dialog = co_await host.next_record_of("extension_ui_request");
    EXPECT_TRUE(dialog.has_value());
    if (!dialog) co_return;
    EXPECT_EQ((*dialog)["sessionId"], session);
    EXPECT_EQ((*dialog)["method"], "confirm");
    const Json answer = {{"type", "extension_ui_response"}, {"id", (*dialog)["id"]}, {"confirmed", true}};
    EXPECT_TRUE((co_await host.client()->notify(answer)).has_value());
    std::optional<Json> tool = co_await host.next_record_of("tool_execution_end");
    EXPECT_EQ((*tool)["result"]["content"][0]["text"], "confirmed");
    std::optional<Json> end = co_await host.next_record_of("agent_end");
    EXPECT_EQ((*end)["sessionId"], session);
    EXPECT_TRUE((*end)["leafId"].is_string());
  }());

  run_awaitable([&]() -> asio::awaitable<void> {
    const FakePiHostOptions options{.legacy = true, .session_dir = home.home() / "sessions"};
    FakePiHost host(co_await executor(), options);
    Result fresh = co_await host.client()->request(cmd(R"({"type":"new_session"})"));
    EXPECT_EQ(fresh.value()["data"], Json::parse(R"({"cancelled":false})"));
    Result state = co_await host.client()->request(cmd(R"({"type":"get_state"})"));
    EXPECT_TRUE(state.value()["data"]["sessionFile"].is_string());
    EXPECT_TRUE((co_await host.client()->request(cmd(R"({"type":"prompt","message":"hi"})"))).has_value());
    std::optional<Json> start = co_await host.next_record();
    EXPECT_EQ((*start)["type"], "agent_start") << "no host_ready in this dialect";
    EXPECT_FALSE(start->contains("sessionId"));
    std::optional<Json> end = co_await host.next_record_of("agent_end");
    EXPECT_FALSE(end->contains("sessionId"));
  }());
}

// Without a host behind the pipe: what is written, and what resolve_response
// takes.
class PiClientOnAPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_.reset(fds[0]);
    client_ = PiClient::create(io_.get_executor(), quorval::fileio::UniqueFd(fds[1]));
  }
  std::string written() {
    std::string out;
    char buffer[4096];
    while (true) {
      auto got = quorval::fileio::read_some(read_end_.get(), buffer);
      if (!got || *got == 0) return out;
      out.append(buffer, *got);
    }
  }

  asio::io_context io_;
  quorval::fileio::UniqueFd read_end_;
  std::shared_ptr<PiClient> client_;
};

TEST_F(PiClientOnAPipeTest, LinesAreCompactJsonEndedByOneLineFeed) {
  run_awaitable([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await client_->write_line(cmd(R"({"type":"abort", "sessionId":"pi:/s"})"))).has_value());
    EXPECT_TRUE(
        (co_await client_->notify(cmd(R"({"type":"extension_ui_response","id":"d","confirmed":true})")))
            .has_value());
  }());
  EXPECT_EQ(written(),
            "{\"type\":\"abort\",\"sessionId\":\"pi:/s\"}\n"
            "{\"type\":\"extension_ui_response\",\"id\":\"d\",\"confirmed\":true}\n");

  // A command that is not an object is refused before anything is written.
  run_awaitable([&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await client_->request(Json::array())).has_value());
  }());
  EXPECT_EQ(written(), "");
}

TEST_F(PiClientOnAPipeTest, ResolveTakesOnlyAnswersSomeoneWaitsFor) {
  keshd::testing::LogCapture logs;
  struct Case {
    const char* name;
    Json response;
    bool warned;
  };
  const Case cases[] = {
      {"no id", Json::parse(R"({"type":"response","success":true})"), false},
      {"numeric id", Json::parse(R"({"type":"response","id":1,"success":true})"), false},
      {"not an object", Json::array({"kesh-1"}), false},
      {"never issued", Json::parse(R"({"type":"response","id":"kesh-99","success":true})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = logs.count("pi response with no pending request");
    EXPECT_FALSE(client_->resolve_response(c.response));
    EXPECT_EQ(logs.count("pi response with no pending request") - before, c.warned ? 1 : 0);
  }
  EXPECT_EQ(logs.count("id=kesh-99"), 1);

  // A waiting request takes its answer exactly once.
  run_awaitable([&]() -> asio::awaitable<void> {
    // The client is a parameter, not a capture: a coroutine lambda's
    // captures die with the lambda object, before the coroutine ends.
    auto answer_once = [](std::shared_ptr<PiClient> client) -> asio::awaitable<void> {
      while (client->pending_count() == 0)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_TRUE(client->resolve_response(Json::parse(R"({"type":"response","id":"kesh-1","data":7})")));
      EXPECT_FALSE(client->resolve_response(Json::parse(R"({"type":"response","id":"kesh-1"})")));
    };
    asio::co_spawn(co_await asio::this_coro::executor, answer_once(client_), asio::detached);
    Result answer = co_await client_->request(cmd(R"({"type":"get_state"})"));
    EXPECT_EQ(answer.value()["data"], 7);
  }());
}

// A caller that stops waiting (a request raced against its own timer)
// leaves nothing behind in the pending table.
TEST_F(PiClientOnAPipeTest, ACancelledRequestLeavesNoPendingEntry) {
  run_awaitable([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto outcome = co_await (client_->request(cmd(R"({"type":"get_state"})")) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_EQ(client_->pending_count(), 0u);
  }());
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
