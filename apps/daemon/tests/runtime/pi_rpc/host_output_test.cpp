// The host output reader over a real pipe: what becomes of each line, and
// how the reading ends.

#include "runtime/pi_rpc/host_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/io.hpp"
#include "runtime/pi_rpc/host_line.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using Kind = HostLine::Kind;

TEST(HostLineTest, EachLineIsTakenByItsShape) {
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  };
  const Case cases[] = {
      {"empty", "", Kind::blank},
      {"carriage returns and line feeds only", "\r\r\n\r", Kind::blank},
      {"spaces", "   ", Kind::not_json},
      {"a number beyond any double", R"({"type":"x","n":1e999})", Kind::not_json},
      {"a bare number beyond any double", "-1e400", Kind::not_json},
      {"cut short", R"({"type":"response","id":)", Kind::not_json},
      {"two values", "{\"a\":1}\r{\"b\":2}", Kind::not_json},
      {"a value, a NUL byte and more", std::string("{\"type\":\"a\"}\0x", 14), Kind::not_json},
      {"a NUL byte only", std::string("\0", 1), Kind::not_json},
      {"not UTF-8", "{\"s\":\"\xff\"}", Kind::not_utf8},
      {"a surrogate in UTF-8's form", "\"\xed\xa0\x80\"", Kind::not_utf8},
      {"ends inside a character", "{\"s\":\"\xc3", Kind::not_utf8},
      {"response, carriage return kept off", "{\"type\":\"response\"}\r", Kind::response},
      {"type not a string", R"({"type":7})", Kind::record},
      {"not an object", "[1,2]", Kind::record},
      {"an event", R"({"type":"agent_start","sessionId":"s"})", Kind::record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostLine line = read_host_line(c.bytes);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.error.empty(), c.kind != Kind::not_json) << line.error;
  }
  // The description never quotes what the line held.
  EXPECT_EQ(read_host_line(R"({"secret":1e999})").error.find("secret"), std::string::npos);
  EXPECT_EQ(read_host_line("secret").error.find("secret"), std::string::npos);
}

struct Outcome {
  std::vector<Json> records;
  bool ended = false;
  std::optional<std::error_code> read_error;
  // Requests still waiting when the end handler was called: failing them is
  // its task, after what must close first.
  std::size_t pending_at_end = 0;
  // What became of the request that was waiting while the output was read.
  std::string request;
};

// Waits until `done` holds: a minute at most, a hang guard only.
asio::awaitable<void> wait_until(const std::function<bool()>& done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 6000 && !done(); ++i) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// Feeds `bytes` to the reader through a pipe that then closes, while one
// request waits on the client; the end handler fails it, as the pool's does.
Outcome read_output(const std::string& bytes) {
  int out[2];
  int in[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  quorval::fileio::UniqueFd out_read(out[0]);
  quorval::fileio::UniqueFd host_stdin(in[0]);
  {
    // Small enough for the pipe's buffer: all of it is there before reading starts.
    quorval::fileio::UniqueFd out_write(out[1]);
    EXPECT_LT(bytes.size(), 60000u);
    EXPECT_TRUE(quorval::fileio::write_all(out_write.get(), bytes).has_value());
  }
  Outcome outcome;
  keshd::testing::run_awaitable([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto client = PiClient::create(executor, quorval::fileio::UniqueFd(in[1]));
    bool answered = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          Json ping = {{"type", "ping"}};
          auto result = co_await client->request(std::move(ping));
          outcome.request = result ? "answered" : result.error().message();
          answered = true;
        },
        asio::detached);
    // The request waits before the first line is read.
    co_await wait_until([&] { return client->pending_count() > 0; });
    HostOutputHandlers handlers{
        .on_record = [&](Json record) -> asio::awaitable<void> {
          outcome.records.push_back(std::move(record));
          co_return;
        },
        .on_end =
            [&](std::optional<std::error_code> error) {
              outcome.ended = true;
              outcome.read_error = error;
              outcome.pending_at_end = client->pending_count();
              client->fail_all_pending();
            },
    };
    co_await read_host_output(std::move(out_read), client, std::move(handlers));
    // The request's own task sees its answer or failure next.
    co_await wait_until([&] { return answered; });
  }());
  return outcome;
}

const std::string kExited = "agent error: pi ping: process exited before responding";

TEST(HostOutputTest, LinesAreReadToTheEndOfTheOutput) {
  keshd::testing::LogCapture logs;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Json> records;
    int dropped;  // lines logged as not JSON
  };
  const Json a = {{"type", "a"}};
  const Json b = {{"type", "b"}};
  const Case cases[] = {
      {"a number beyond any double is a bad line, no more", "{\"type\":\"x\",\"n\":1e999}\n{\"type\":\"a\"}\n",
       {a}, 1},
      {"bytes after the last line feed are the last line", "{\"type\":\"a\"}\n{\"type\":\"b\"}", {a, b}, 0},
      {"a bad last line without its line feed", "{\"type\":\"a\"}\n[1e999]", {a}, 1},
      {"blank lines are skipped silently", "\n\r\n\r\r\n{\"type\":\"a\"}\r\n\r", {a}, 0},
      {"a line of spaces is not JSON", "   \n{\"type\":\"a\"}\n", {a}, 1},
      {"nothing at all", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = logs.count("pi stdout non-JSON line dropped");
    const Outcome outcome = read_output(c.bytes);
    EXPECT_EQ(outcome.records, c.records);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.read_error, std::nullopt);
    EXPECT_EQ(outcome.request, kExited);
    EXPECT_EQ(outcome.pending_at_end, 1u);
    EXPECT_EQ(logs.count("pi stdout non-JSON line dropped") - before, c.dropped) << logs.text();
  }
}

// Output that is not UTF-8 is a read error: reading stops there, the lines
// after it are never taken, and the end handling runs with the error.
TEST(HostOutputTest, OutputThatIsNotUtf8EndsTheReading) {
  const Json a = {{"type", "a"}};
  const std::string cases[] = {
      "{\"type\":\"a\"}\n{\"type\":\"x\",\"s\":\"\xff\"}\n{\"type\":\"b\"}\n",
      "{\"type\":\"a\"}\n\xc3\xa9\xe2\x82\n{\"type\":\"b\"}\n",
      "{\"type\":\"a\"}\n{\"type\":\"b\",\"s\":\"\xc3",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    const Outcome outcome = read_output(bytes);
    EXPECT_EQ(outcome.records, std::vector<Json>{a});
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.read_error, std::error_code(EILSEQ, std::system_category()));
    EXPECT_EQ(outcome.request, kExited);
    EXPECT_EQ(outcome.pending_at_end, 1u);
  }
}

TEST(HostOutputTest, AResponseGoesToTheClientEvenAsTheLastLine) {
  const Outcome outcome = read_output("{\"type\":\"response\",\"id\":\"kesh-1\",\"success\":true}");
  EXPECT_TRUE(outcome.records.empty());
  EXPECT_EQ(outcome.request, "answered");
  EXPECT_TRUE(outcome.ended);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
