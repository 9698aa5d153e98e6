#include "runtime/pi_rpc/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/io.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using Kind = LineRead::Kind;

// What the reader yields, one text per read: "line:<text>", "long:<n>",
// "end:<n>[:<unterminated text>]".
std::vector<std::string> read_all_of(const std::string& input, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  quorval::fileio::UniqueFd read_end(fds[0]);
  std::thread writer([fd = fds[1], input] {
    quorval::fileio::UniqueFd write_end(fd);
    EXPECT_TRUE(quorval::fileio::write_all(write_end.get(), input).has_value());
  });
  std::vector<std::string> out =
      keshd::testing::run_awaitable([&]() -> asio::awaitable<std::vector<std::string>> {
        LineReader reader(co_await asio::this_coro::executor, std::move(read_end), limit);
        std::vector<std::string> seen;
        while (true) {
          LineRead read = co_await reader.next();
          switch (read.kind) {
            case Kind::line:
              seen.push_back("line:" + read.text);
              break;
            case Kind::too_long:
              seen.push_back("long:" + std::to_string(read.length));
              break;
            case Kind::end:
            case Kind::error:
              seen.push_back((read.kind == Kind::end ? "end:" : "error:") + std::to_string(read.length) +
                             (read.text.empty() ? "" : ":" + read.text));
              // Further reads keep answering the end.
              EXPECT_EQ((co_await reader.next()).kind, Kind::end);
              co_return seen;
          }
        }
      }());
  writer.join();
  return out;
}

TEST(LineReaderTest, SplitsAtLineFeedsOnly) {
  const std::string big(300 * 1024, 'b');
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"lines", "a\nbc\n\n", 100, {"line:a", "line:bc", "line:", "end:0"}},
      {"carriage returns stay", "a\r\nb\rc\n", 100, {"line:a\r", "line:b\rc", "end:0"}},
      {"unicode separators stay", "x\u2028y\u2029z\n", 100, {"line:x\u2028y\u2029z", "end:0"}},
      {"unterminated tail comes with the end", "a\nrest", 100, {"line:a", "end:4:rest"}},
      {"unterminated tail at the limit", "a\n12345", 5, {"line:a", "end:5:12345"}},
      {"nothing", "", 100, {"end:0"}},
      {"exactly the limit", "12345\n123456\nok\n", 5, {"line:12345", "long:6", "line:ok", "end:0"}},
      {"a line over many reads", big + "\nafter\n", 1024, {"long:307200", "line:after", "end:0"}},
      {"a long line within the limit", big + "\n", big.size(), {"line:" + big, "end:0"}},
      {"over the limit at the end", "ok\n" + big, 1024, {"line:ok", "end:307200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all_of(c.input, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
