/*
 * Checks how ACP tool events are shrunk before they go out on the live transport. The lower tests
 * cover the steps by themselves: cutting text by characters, cutting one member of a JSON object,
 * capping a whole JSON value and compacting a tool state. The PrepareLiveBody tests then run whole
 * envelopes through these steps, decode the bytes that come back and compare fields. They also
 * watch the log, since a line is written when compaction ran, and check that an envelope still too
 * large goes through further stages.
 */
#include "runtime/acp_live_transport/live_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"

namespace keshd::runtime::acp_live_transport {
namespace {

// Comes after the kept characters and is not counted against a limit, so a cut text is longer than
// its limit by the marker's 33 bytes.
const std::string kMarker(kTruncatedMarker);
constexpr const char* kLogLine = "compacted ACP tool event for live transport";

// Builds long texts from multi-byte characters, which the fill constructor of std::string cannot
// do as it repeats a single char.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// The fixed ids and the sequence let a test check that the fields around the payload survive
// compaction.
kesh::Envelope envelope_of(kesh::AcpEvent event) {
  kesh::Envelope envelope;
  envelope.runtime_id = "rt-1";
  envelope.actor_id = "actor-1";
  envelope.sequence = 42;
  envelope.turn_id = "turn-1";
  envelope.acp_session_id = "pi:/s.jsonl";
  envelope.payload = kesh::Envelope::AcpEvent{std::move(event)};
  return envelope;
}

kesh::Envelope tool_use_envelope(kesh::AcpToolUse call) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::ToolUse{std::move(call)};
  return envelope_of(std::move(event));
}

kesh::Envelope tool_result_envelope(std::string raw_output) {
  kesh::AcpToolResult result;
  result.tool_id = "t1";
  result.success = true;
  result.summary = "done";
  result.raw_output_json = std::move(raw_output);
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::ToolResult{std::move(result)};
  return envelope_of(std::move(event));
}

// Reads a body back as a receiver would, so the tests compare what was really encoded.
kesh::Envelope decoded(const std::vector<std::uint8_t>& body) {
  auto envelope = kesh::Envelope::decode(body);
  EXPECT_TRUE(envelope) << "the body does not decode";
  return envelope ? *envelope : kesh::Envelope{};
}

// The envelope must hold a tool use, as std::get throws on another alternative. The reference
// points into the envelope, so keep that in a variable for as long as the result is used.
const kesh::AcpToolUse& call_of(const kesh::Envelope& envelope) {
  return std::get<kesh::AcpEvent::ToolUse>(*std::get<kesh::Envelope::AcpEvent>(*envelope.payload).value.event)
      .value;
}

const kesh::AcpToolResult& result_of(const kesh::Envelope& envelope) {
  return std::get<kesh::AcpEvent::ToolResult>(
             *std::get<kesh::Envelope::AcpEvent>(*envelope.payload).value.event)
      .value;
}

// Throws on text that is not valid JSON, which fails the calling test.
Json parsed(const std::string& text) {
  return Json::parse(text);
}

TEST(TruncateChars, CountsUnicodeScalarValues) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // Limits count characters, not bytes: "éééé" is 8 bytes but 4 characters, so a limit of 3 keeps
  // 6 bytes and adds the marker. A character is kept whole or dropped whole. With a limit of 0,
  // "x" leaves the marker alone, while an empty text has nothing to cut and gets no marker.
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"one too many", "abcd", 3, "abc" + kMarker},
      {"two-byte characters", "éééé", 3, "ééé" + kMarker},
      {"two-byte characters that fit", "ééé", 3, "ééé"},
      {"a cut before a four-byte character", "ab😀c", 2, "ab" + kMarker},
      {"a cut after a four-byte character", "a😀bc", 2, "a😀" + kMarker},
      {"three-byte characters", "€€€€€", 4, "€€€€" + kMarker},
      {"zero", "x", 0, kMarker},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(truncate_chars(c.text, c.max), c.expected) << c.name;
  EXPECT_EQ(kMarker.size(), 33u);
}

// Strings are measured in characters, objects and arrays by the bytes of their dumped text. A
// string keeps its first 4096 characters; an object or array over the limit is replaced by a short
// placeholder string.
TEST(TruncateField, CutsByTypeAtTheFieldLimits) {
  const std::string at_limit(4096, 'a');
  const std::string over_limit = repeat("é", 4097);
  // The sizes sit at the edges: 3000 "é" are 6000 bytes but under 4096 characters, so they stay.
  // big_object dumps to 4097 bytes, one too many, and big_array to 3000 digits, 2999 commas and 2
  // brackets, 6001 bytes.
  Json object = {{"at_limit", at_limit},
                 {"over_limit", over_limit},
                 {"bytes_over_chars_under", repeat("é", 3000)},
                 {"small_object", {{"k", std::string(4096 - 8, 'x')}}},  // {"k":"…"} is exactly 4096 bytes
                 {"big_object", {{"k", std::string(4096 - 7, 'x')}}},
                 {"small_array", Json::array({std::string(4096 - 4, 'x')})},  // ["…"] is 4096 bytes
                 {"big_array", Json(std::vector<int>(3000, 1))},
                 {"number", 123456789},
                 {"null", nullptr}};
  ASSERT_EQ(object["small_object"].dump().size(), 4096u);
  ASSERT_EQ(object["small_array"].dump().size(), 4096u);
  const Json before = object;
  for (const char* name : {"at_limit", "over_limit", "bytes_over_chars_under", "small_object", "big_object",
                           "small_array", "big_array", "number", "null", "absent"})
    truncate_field(object, name);
  EXPECT_EQ(object["at_limit"], at_limit);
  EXPECT_EQ(object["over_limit"], repeat("é", 4096) + kMarker);
  EXPECT_EQ(object["bytes_over_chars_under"], before["bytes_over_chars_under"]);
  EXPECT_EQ(object["small_object"], before["small_object"]);
  EXPECT_EQ(object["big_object"], "[object truncated]");
  EXPECT_EQ(object["small_array"], before["small_array"]);
  EXPECT_EQ(object["big_array"], "[3000 items truncated]");
  EXPECT_EQ(object["number"], 123456789);
  EXPECT_TRUE(object["null"].is_null());
  // A name that is not there must not be added as a null member, which operator[] on a mutable
  // object would do.
  EXPECT_FALSE(object.contains("absent"));
}

// A value over 8192 bytes first loses its bulky named members and stays an object if the rest
// fits. Otherwise its dumped text is cut and the value turns into a JSON string.
TEST(CapJsonValue, DropsBulkyMembersThenCutsTheText) {
  Json fits = {{"a", std::string(8192 - 8, 'x')}};  // {"a":"…"} is exactly 8192 bytes
  ASSERT_EQ(fits.dump().size(), 8192u);
  Json unchanged = fits;
  cap_json_value(unchanged);
  EXPECT_EQ(unchanged, fits);

  Json bulky = {{"keep", 1}, {"output", std::string(5000, 'o')}, {"data", std::string(5000, 'd')}};
  cap_json_value(bulky);
  EXPECT_EQ(bulky.dump(), R"({"keep":1})");

  // Dropping "content" leaves more than 10000 bytes, so the second step runs too. The text ahead
  // of the b's is 6 + 5000 + 7 = 5013 characters, which leaves room for 3179 b's.
  Json wide = {{"a", std::string(5000, 'a')}, {"b", std::string(5000, 'b')}, {"content", "c"}};
  cap_json_value(wide);
  ASSERT_TRUE(wide.is_string());
  const std::string text = wide.get<std::string>();
  // The text without "content", cut: {"a":" and 5000 a's, then "," "b":" and b's up to 8192 characters.
  EXPECT_EQ(text,
            R"({"a":")" + std::string(5000, 'a') + R"(","b":")" + std::string(8192 - 5013, 'b') + kMarker);

  // An array has no named members to drop, so it goes straight to cut text. Its dump is 12001
  // characters.
  Json list = Json(std::vector<std::string>(3000, "é"));
  cap_json_value(list);
  ASSERT_TRUE(list.is_string());
  EXPECT_TRUE(list.get<std::string>().ends_with(kMarker));
}

// Members are cut first and the whole document is capped afterwards, so a case can pass through
// both steps.
TEST(CompactToolStateJson, Table) {
  const std::string long_output = std::string(5000, 'o');
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // In the first case the input is under 8192 bytes, so "output" is emptied and "attachments"
  // removed because of the file path, not the size. In the overflow case "output" and "error" are
  // each cut to 4096 characters plus the 33-byte marker; together that is 8258 bytes, still over
  // 8192, so capping drops both and leaves "exit". Text that does not parse is cut as it stands
  // and is not wrapped in a JSON string.
  const Case cases[] = {
      {"a read file's output is dropped",
       R"({"input":{"filePath":"/a.txt"},"output":")" + long_output + R"(","attachments":[1]})",
       R"({"input":{"filePath":"/a.txt"},"output":""})"},
      {"an empty file path does not count", R"({"input":{"filePath":""},"output":")" + long_output + R"("})",
       R"({"input":{"filePath":""},"output":")" + std::string(4096, 'o') + kMarker + R"("})"},
      {"otherwise the output is cut", R"({"output":")" + long_output + R"(","error":"short"})",
       R"({"output":")" + std::string(4096, 'o') + kMarker + R"(","error":"short"})"},
      {"the error is cut", R"({"error":")" + std::string(4097, 'e') + R"("})",
       R"({"error":")" + std::string(4096, 'e') + kMarker + R"("})"},
      {"cut members that still overflow are dropped",
       R"({"output":")" + long_output + R"(","error":")" + long_output + R"(","exit":1})", R"({"exit":1})"},
      {"no output member is made", R"({"input":{"filePath":"/a"}})", R"({"input":{"filePath":"/a"}})"},
      {"compact form", R"({ "ok" : true })", R"({"ok":true})"},
      {"member order is kept", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"not JSON is cut as text", std::string(9000, 'n'), std::string(8192, 'n') + kMarker},
      {"a non-object is only capped", "[1, 2]", "[1,2]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compact_tool_state_json(c.input), c.expected) << c.name;
}

// Size alone does not start compaction: the texts of 100000 characters come back byte for byte, as
// do an event without a kind and an envelope without a payload.
TEST(PrepareLiveBody, EventsOtherThanToolEventsAreEncodedAsTheyAre) {
  std::vector<kesh::Envelope> envelopes;
  kesh::AcpEvent thinking, output, error, empty;
  thinking.event = kesh::AcpEvent::Thinking{{std::string(100000, 't')}};
  output.event = kesh::AcpEvent::Output{{std::string(100000, 'o'), true}};
  error.event = kesh::AcpEvent::Error{{"model provider error", std::string(100000, 'e')}};
  for (const kesh::AcpEvent& event : {thinking, output, error, empty})
    envelopes.push_back(envelope_of(event));
  kesh::Envelope session;
  session.payload = kesh::Envelope::SessionEvent{};
  envelopes.push_back(session);
  envelopes.push_back(kesh::Envelope{});

  testing::LogCapture log;
  for (const kesh::Envelope& envelope : envelopes)
    EXPECT_EQ(prepare_acp_event_body_for_live(envelope), envelope.encode_to_bytes());
  EXPECT_EQ(log.count(kLogLine), 0);
}

TEST(PrepareLiveBody, ACompactToolCallIsUnchangedAndOtherSpacingIsCompacted) {
  testing::LogCapture log;
  kesh::AcpToolUse call;
  call.tool_id = "t1";
  call.tool_name = "bash";
  call.raw_input_json = R"({"command":"ls"})";
  call.params = {{"command", "ls"}};
  const kesh::Envelope plain = tool_use_envelope(call);
  EXPECT_EQ(prepare_acp_event_body_for_live(plain), plain.encode_to_bytes());
  EXPECT_EQ(log.count(kLogLine), 0);

  // The same document with extra spaces. Parsing and dumping it again gives the compact form, so
  // the body equals that of the plain call although the input differed.
  call.raw_input_json = R"({ "command": "ls" })";
  const kesh::Envelope spaced = tool_use_envelope(call);
  const std::vector<std::uint8_t> body = prepare_acp_event_body_for_live(spaced);
  EXPECT_EQ(body, plain.encode_to_bytes());
  EXPECT_EQ(log.count(kLogLine), 1);
  EXPECT_EQ(log.count("compacted_len=" + std::to_string(body.size())), 1) << log.text();
  EXPECT_EQ(call_of(spaced).raw_input_json, R"({ "command": "ls" })") << "the envelope given is not changed";
}

TEST(PrepareLiveBody, BulkyToolInputMembersAreCutOneByOne) {
  kesh::AcpToolUse call;
  call.tool_id = "t1";
  call.tool_name = "write";
  // Measured as JSON, "patch" is exactly 5000 bytes and "diff" is 300 quoted strings of 18 bytes,
  // 299 commas and 2 brackets, 5701 bytes. Both pass 4096 and become placeholders. After the cuts
  // the document is a little over 5000 bytes, below the 8192 cap, so no member has to be dropped.
  Json input = {{"filePath", "/a.txt"},
                {"content", std::string(5000, 'c')},
                {"patch", {{"k", std::string(5000 - 8, 'p')}}},
                {"diff", Json(std::vector<std::string>(300, "0123456789abcdef"))},
                {"other", std::string(1000, 'x')}};
  call.raw_input_json = input.dump();
  call.description = std::string(5000, 'd');  // never touched
  kesh::Envelope envelope = tool_use_envelope(call);
  envelope.timestamp = 1700000000;

  const kesh::Envelope out = decoded(prepare_acp_event_body_for_live(envelope));
  const Json cut = parsed(call_of(out).raw_input_json);
  EXPECT_EQ(cut["filePath"], "/a.txt");
  EXPECT_EQ(cut["content"], std::string(4096, 'c') + kMarker);
  EXPECT_EQ(cut["patch"], "[object truncated]");
  EXPECT_EQ(cut["diff"], "[300 items truncated]");
  EXPECT_EQ(cut["other"], std::string(1000, 'x')) << "only the listed members are cut";
  EXPECT_EQ(call_of(out).description, call.description);
  EXPECT_EQ(out.runtime_id, "rt-1");
  EXPECT_EQ(out.sequence, 42u);
  EXPECT_EQ(out.timestamp, 1700000000);
  EXPECT_EQ(out.turn_id, "turn-1");
}

TEST(PrepareLiveBody, ToolInputThatIsNotJsonIsCutAsText) {
  kesh::AcpToolUse call;
  call.raw_input_json = std::string(9000, 'z');
  const kesh::Envelope out = decoded(prepare_acp_event_body_for_live(tool_use_envelope(call)));
  EXPECT_EQ(call_of(out).raw_input_json, std::string(8192, 'z') + kMarker);
}

TEST(PrepareLiveBody, ToolResultOutputIsCompacted) {
  // The output alone is over 8192 bytes. It has to be emptied because of the file path before the
  // document is capped, or "output" would be dropped as a bulky member instead of staying as an
  // empty string.
  const std::string state =
      R"({"input":{"filePath":"/a.txt"},"output":")" + std::string(20000, 'o') + R"(","attachments":["x"]})";
  kesh::Envelope envelope = tool_result_envelope(state);
  const kesh::Envelope out = decoded(prepare_acp_event_body_for_live(envelope));
  EXPECT_EQ(result_of(out).raw_output_json, R"({"input":{"filePath":"/a.txt"},"output":""})");
  EXPECT_EQ(result_of(out).summary, "done");
  EXPECT_TRUE(result_of(out).success);
}

TEST(PrepareLiveBody, LongParameterValuesAreCut) {
  testing::LogCapture log;
  kesh::AcpToolUse call;
  call.params = {{"command", std::string(5000, 'c')}, {"short", "s"}};
  kesh::Envelope out = decoded(prepare_acp_event_body_for_live(tool_use_envelope(call)));
  EXPECT_EQ(call_of(out).params.at("command"), std::string(4096, 'c') + kMarker);
  EXPECT_EQ(call_of(out).params.at("short"), "s");
  EXPECT_EQ(log.count(kLogLine), 1);

  // More than 4096 bytes but fewer characters: unchanged, yet compaction ran.
  call.params = {{"text", repeat("é", 2050)}};
  // 2050 "é" are 4100 bytes, enough to start compaction, but only 2050 characters, so nothing is
  // cut. The log line therefore tells that compaction ran, not that the body changed. The count of
  // 2 includes the call above.
  const kesh::Envelope envelope = tool_use_envelope(call);
  EXPECT_EQ(prepare_acp_event_body_for_live(envelope), envelope.encode_to_bytes());
  EXPECT_EQ(log.count(kLogLine), 2);
}

// Each extra parameter is below the 4096 limit for one value, but twenty of them make 80000 bytes.
// This stage keeps four known keys and cuts the raw input and output to 2048 characters, even
// though the envelope would already fit without the extras.
TEST(PrepareLiveBody, AnEnvelopeStillTooLargeLosesParamsThenRawJson) {
  kesh::AcpToolUse call;
  call.tool_id = "t1";
  call.raw_input_json = R"({ "command": ")" + std::string(3000, 'i') + R"(" })";
  call.raw_output_json = std::string(3000, 'r');
  for (const char* key : {"filePath", "command", "name", "subagent_type"})
    call.params[key] = key;
  for (int i = 0; i < 20; ++i)
    call.params["extra" + std::to_string(i)] = std::string(4000, 'x');

  kesh::Envelope out = decoded(prepare_acp_event_body_for_live(tool_use_envelope(call)));
  EXPECT_EQ(call_of(out).params, (std::map<std::string, std::string>{{"command", "command"},
                                                                     {"filePath", "filePath"},
                                                                     {"name", "name"},
                                                                     {"subagent_type", "subagent_type"}}));
  // The spaces are gone before the cut, so {"command":" takes 12 characters and 2036 i's follow.
  // The result is cut text and no longer parses as JSON.
  EXPECT_EQ(call_of(out).raw_input_json, R"({"command":")" + std::string(2048 - 12, 'i') + kMarker);
  EXPECT_EQ(call_of(out).raw_output_json, std::string(2048, 'r') + kMarker);

  // Content is never cut, so the last stage empties the raw JSON.
  kesh::AcpToolCallContent text;
  text.payload = kesh::AcpToolCallContent::Text{{std::string(70000, 't')}};
  call.content = {text};
  testing::LogCapture log;
  std::vector<std::uint8_t> body = prepare_acp_event_body_for_live(tool_use_envelope(call));
  out = decoded(body);
  EXPECT_EQ(call_of(out).raw_input_json, "");
  EXPECT_EQ(call_of(out).raw_output_json, "");
  EXPECT_EQ(call_of(out).params.size(), 4u);
  EXPECT_EQ(call_of(out).content, call.content);
  // When the stages run out, the body is returned although it is over the limit; a caller cannot
  // take the limit as a guarantee.
  EXPECT_GT(body.size(), kEnvelopeLimit);
  EXPECT_EQ(log.count("compacted_len=" + std::to_string(body.size())), 1);
}

TEST(PrepareLiveBody, AToolResultStillTooLargeLosesItsRawOutput) {
  kesh::Envelope envelope = tool_result_envelope(R"({ "a": 1 })");
  kesh::AcpToolCallContent text;
  text.payload = kesh::AcpToolCallContent::Text{{std::string(70000, 't')}};
  // Goes through the variants by hand because result_of gives a const reference and the content
  // has to be set.
  std::get<kesh::AcpEvent::ToolResult>(*std::get<kesh::Envelope::AcpEvent>(*envelope.payload).value.event)
      .value.content = {text};
  const kesh::Envelope out = decoded(prepare_acp_event_body_for_live(envelope));
  EXPECT_EQ(result_of(out).raw_output_json, "");
  EXPECT_EQ(result_of(out).content.size(), 1u);

  // A document too long after its cuts becomes a JSON string of its cut text.
  kesh::Envelope big = tool_result_envelope(R"({"a": ")" + std::string(9000, 'a') + R"("})");
  const kesh::Envelope cut = decoded(prepare_acp_event_body_for_live(big));
  const Json document = parsed(result_of(cut).raw_output_json);
  ASSERT_TRUE(document.is_string());
  EXPECT_EQ(document.get<std::string>(), R"({"a":")" + std::string(8192 - 6, 'a') + kMarker);
}

}  // namespace
}  // namespace keshd::runtime::acp_live_transport
