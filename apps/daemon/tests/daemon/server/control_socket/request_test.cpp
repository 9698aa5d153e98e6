// What the warnings about a request show of a client's text: all of a short
// one, the head of a long one with its length.

#include "daemon/server/control_socket/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "fakes/log_capture.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

// `text` is what the client sent; `shown` is the whole expected rendering, with quotes, escapes
// and any length marker.
struct ShownCase {
  const char* name;
  std::string text;
  std::string shown;
};

// These sit at the limit: 200 bytes are shown whole, 201 are cut.
const std::string k199(199, 'x');
const std::string k200(200, 'x');

// GoogleTest finds this by argument-dependent lookup and prints the name, not a text of up to
// 100000 bytes.
void PrintTo(const ShownCase& c, std::ostream* os) {
  *os << c.name;
}

class ShownTextTest : public ::testing::TestWithParam<ShownCase> {};

// Compares the entire log, so a second line would fail as well.
TEST_P(ShownTextTest, UnknownControlWord) {
  keshd::testing::LogCapture logs;
  log_unknown_command(command::Unknown{GetParam().text});
  EXPECT_EQ(logs.text(), "warning keshd.sock: unknown control command: " + GetParam().shown + "\n");
}

// dump() escapes the text and json_request() parses it back, so the warning must escape it afresh.
// The warning is read from the returned rejection here, not from the log.
TEST_P(ShownTextTest, UnknownJsonCmd) {
  nlohmann::json request{{"cmd", GetParam().text}};
  auto parsed = json_request(request.dump());
  auto* rejected = std::get_if<RejectedRequest>(&parsed);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->warning, "keshd.sock: unknown JSON cmd: " + GetParam().shown);
}

// The marker counts the client's raw bytes, without quotes or escapes. In the case across the cut,
// "ü" takes two bytes: 199 + 2 + 2 = 203, while the head shown is 199 bytes long because half a
// character is never kept.
INSTANTIATE_TEST_SUITE_P(Texts, ShownTextTest,
                         ::testing::Values(ShownCase{"short", "what", R"("what")"},
                                           ShownCase{"escaped", "a\"b\\c", R"("a\"b\\c")"},
                                           ShownCase{"two_hundred_bytes", k200, "\"" + k200 + "\""},
                                           ShownCase{"one_more", k200 + "y", "\"" + k200 + "\"…(201 bytes)"},
                                           // "ü" is bytes 199 and 200 (from 0): the cut comes before it.
                                           ShownCase{"character_across_the_cut", k199 + "üzz",
                                                     "\"" + k199 + "\"…(203 bytes)"},
                                           ShownCase{"large", std::string(100000, 'q'),
                                                     "\"" + std::string(200, 'q') + "\"…(100000 bytes)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keshd::daemon::server::control_socket
