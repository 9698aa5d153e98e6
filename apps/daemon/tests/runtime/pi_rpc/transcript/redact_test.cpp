/*
 * Runs redact_value over a table of JSON values and compares the serialised results. The cases
 * cover three rules: three-part tokens and sk- keys are replaced inside strings, and long base64
 * text is dropped together with its member when the key names binary data. Many come in pairs on
 * either side of a limit, so changing a limit should break one of them.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/pi_rpc/transcript/redact.hpp"

namespace keshd::runtime::pi_rpc::transcript {
namespace {

using Json = nlohmann::ordered_json;

// 296 + 4 = 300 characters, ending in the two symbols and the padding sign of base64.
const std::string kBase64_300 = std::string(296, 'A') + "b+/=";

struct RedactCase {
  const char* name;
  Json input;
  Json expected;
};

void PrintTo(const RedactCase& c, std::ostream* os) {
  *os << c.name;
}

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

// Comparing the text makes member order part of the check.
TEST_P(RedactTest, RedactsTokensKeysAndBlobs) {
  EXPECT_EQ(redact_value(GetParam().input).dump(), GetParam().expected.dump());
}

// Wraps like encoded mail: 300 characters become pieces of 76, 76, 76 and 72, each followed by a
// line feed and a space, 308 in all.
std::string with_line_breaks(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76)
    out += text.substr(i, 76) + "\n ";
  return out;
}

// "eyJab.c.d" has nine characters and goes, "eyJa.c.d" has eight and stays. A key needs eight
// letters or digits straight after "sk-", so "sk-proj-" stops at four. The blob cut with
// substr(45) has 255 characters and stays; the one with "!" has 300 but leaves the base64
// alphabet. An object under "data" is no blob and is searched like any other value.
INSTANTIATE_TEST_SUITE_P(
    Values, RedactTest,
    ::testing::Values(
        RedactCase{"three_part_token", "eyJhbGciOi.eyJzdWIi.c2ln", "[redacted]"},
        RedactCase{"token_inside_text", "Authorization: Bearer eyJab.cd.ef; done",
                   "Authorization: Bearer [redacted]; done"},
        RedactCase{"token_of_nine", "x eyJab.c.d", "x [redacted]"},
        RedactCase{"token_of_eight_stays", "x eyJa.c.d", "x eyJa.c.d"},
        RedactCase{"two_part_token_stays", "eyJhbGciOi.eyJzdWIi", "eyJhbGciOi.eyJzdWIi"},
        RedactCase{"four_part_token_stays", "eyJa1.b2.c3.d4", "eyJa1.b2.c3.d4"},
        RedactCase{"marker_inside_a_run", "eyJeyJab.cd.ef", "[redacted]"},
        RedactCase{"two_tokens", "eyJab.cd.ef and eyJgh.ij.kl", "[redacted] and [redacted]"},
        RedactCase{"key_of_eight", "key sk-abcd1234 end", "key [redacted-key] end"},
        RedactCase{"key_of_seven_stays", "key sk-abc1234 end", "key sk-abc1234 end"},
        RedactCase{"key_run_stops_at_hyphen", "sk-proj-abcdefgh12", "sk-proj-abcdefgh12"},
        RedactCase{"key_then_rest", "sk-abcdefgh12-tail", "[redacted-key]-tail"},
        RedactCase{"token_and_key", "eyJab.cd.ef sk-0123456789", "[redacted] [redacted-key]"},
        RedactCase{"keys_are_never_redacted", Json{{"sk-abcdefgh12", "sk-abcdefgh12"}},
                   Json{{"sk-abcdefgh12", "[redacted-key]"}}},
        RedactCase{"nested", Json::parse(R"({"a":[{"b":"eyJab.cd.ef"}],"c":{"d":["sk-abcdefgh"]}})"),
                   Json::parse(R"({"a":[{"b":"[redacted]"}],"c":{"d":["[redacted-key]"]}})")},
        RedactCase{"scalars_copied", Json::parse(R"([1,-2.5,true,false,null,""])"),
                   Json::parse(R"([1,-2.5,true,false,null,""])")},
        RedactCase{"member_order_kept", Json::parse(R"({"z":1,"a":2,"m":3})"),
                   Json::parse(R"({"z":1,"a":2,"m":3})")},
        RedactCase{"data_blob_dropped", Json{{"type", "image"}, {"Data", kBase64_300}},
                   Json{{"type", "image"}}},
        RedactCase{"blob_keys_any_case",
                   Json{{"BYTES", kBase64_300}, {"base64", kBase64_300}, {"Binary", kBase64_300}},
                   Json::object()},
        RedactCase{"blob_with_line_breaks_dropped", Json{{"data", with_line_breaks(kBase64_300)}},
                   Json::object()},
        RedactCase{"blob_with_a_bang_stays", Json{{"data", kBase64_300.substr(1) + "!"}},
                   Json{{"data", kBase64_300.substr(1) + "!"}}},
        RedactCase{"short_blob_stays", Json{{"data", kBase64_300.substr(45)}},
                   Json{{"data", kBase64_300.substr(45)}}},
        RedactCase{"other_key_keeps_blob", Json{{"image", kBase64_300}}, Json{{"image", kBase64_300}}},
        RedactCase{"blob_key_with_object_stays", Json{{"data", Json{{"k", "sk-abcdefgh"}}}},
                   Json{{"data", Json{{"k", "[redacted-key]"}}}}},
        // 256 bytes, but white space leaves fewer than 256 characters.
        RedactCase{"blob_short_without_white_space", Json{{"data", std::string(250, 'A') + "      "}},
                   Json{{"data", std::string(250, 'A') + "      "}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keshd::runtime::pi_rpc::transcript
