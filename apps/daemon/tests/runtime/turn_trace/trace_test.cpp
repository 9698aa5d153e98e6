/*
 * Checks the text a TurnTrace writes, one JSON object on each line. record() writes most traced
 * events at once but holds reply and thinking chunks as pending text, which a different event, a
 * completed chunk or finish() turns into a line. The tests cover the exact bytes of each traced
 * kind, the cutting of long values, the cap on the whole trace and a line that cannot be
 * serialized. Times come from the ticking clock, so a gap in ts_ms reveals an event that read the
 * clock and left no line of its own.
 */
#include "runtime/turn_trace/trace.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "runtime/turn_trace/events.hpp"

namespace keshd::runtime::turn_trace {
namespace {

using namespace test_events;

// The newline that ends the last line yields no extra empty entry, so the size of the result is
// the number of lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The piece may be a character of several bytes; times counts pieces, not bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// The one line a fresh trace writes for one event (at 1000 ms, sequence 7).
std::string one_line(const kesh::AcpEvent& event, std::string_view child_session = "") {
  TurnTrace trace("t1", ticking_clock());
  trace.record(7, child_session, event);
  // finish() is called on an rvalue and uses the trace up. It also writes pending text, so this
  // works for incomplete chunks as well.
  return std::move(trace).finish();
}

TEST(TurnTraceLine, EachTracedKindIsWrittenByteForByte) {
  struct Case {
    const char* name;
    kesh::AcpEvent event;
    std::string line;
  };
  // Stops right after the key "type", so each case supplies the rest of its line from the kind
  // onwards.
  constexpr const char* kHead = R"({"turn_seq":1,"type":)";
  // A payload that is JSON on one line is embedded as received, spaces included: {"cmd": "ls",
  // "n": 1} and even "  [true]  " with its outer blanks. JSON that spans lines has to be
  // rewritten, or its newlines would split the trace line; its keys keep their order, z before a.
  // Anything else becomes an escaped string. Empty optional fields leave their key out. The
  // summary of a result is text by definition and is never embedded as JSON.
  const std::vector<Case> cases = {
      {"tool call, JSON input on one line kept as received", tool_use(R"({"cmd": "ls", "n": 1})"),
       std::string(kHead) +
           R"("tool_call","ts_ms":1000,"sequence":7,"tool_id":"c1","tool_name":"bash","tool_kind":"execute",)"
           R"("status":"in_progress","raw_input":{"cmd": "ls", "n": 1}})"},
      {"tool call, JSON over lines written again compactly in its order",
       tool_use("{\n  \"z\": [1, 2],\n  \"a\": {\"k\": null}\n}\n", "  [true]  "),
       std::string(kHead) +
           R"("tool_call","ts_ms":1000,"sequence":7,"tool_id":"c1","tool_name":"bash","tool_kind":"execute",)"
           R"("status":"in_progress","raw_input":{"z":[1,2],"a":{"k":null}},"raw_output":  [true]  })"},
      {"tool call, input that is not JSON is a string", tool_use("ls -la \"x\"", "{\"open\":"),
       std::string(kHead) +
           R"("tool_call","ts_ms":1000,"sequence":7,"tool_id":"c1","tool_name":"bash","tool_kind":"execute",)"
           R"("status":"in_progress","raw_input":"ls -la \"x\"","raw_output":"{\"open\":"})"},
      {"a byte-order mark makes the input a string", tool_use("\xEF\xBB\xBF{}"),
       std::string(kHead) +
           R"("tool_call","ts_ms":1000,"sequence":7,"tool_id":"c1","tool_name":"bash","tool_kind":"execute",)"
           "\"status\":\"in_progress\",\"raw_input\":\"\xEF\xBB\xBF{}\"}"},
      {"tool result without payloads", tool_result(false, ""),
       std::string(kHead) + R"("tool_result","ts_ms":1000,"sequence":7,"tool_id":"c1","success":false})"},
      {"tool result: the summary is a string even when it is JSON", tool_result(true, "{\"x\":1}", "42"),
       std::string(kHead) +
           R"("tool_result","ts_ms":1000,"sequence":7,"tool_id":"c1","success":true,"summary":"{\"x\":1}",)"
           R"("raw_output":42})"},
      {"control characters are escaped", tool_result(true, "a\tb\nc\x01\x1f\\\"é"),
       std::string(kHead) + R"("tool_result","ts_ms":1000,"sequence":7,"tool_id":"c1","success":true,)"
                            R"("summary":"a\tb\nc\u0001\u001f\\\"é"})"},
      {"error without details", error("model provider error", ""),
       std::string(kHead) + R"("error","ts_ms":1000,"sequence":7,"message":"model provider error"})"},
      {"error with details", error("MessageAbortedError", "stopped by user"),
       std::string(kHead) +
           R"("error","ts_ms":1000,"sequence":7,"message":"MessageAbortedError","details":"stopped by user"})"},
      {"permission request", permission("run rm?"),
       std::string(kHead) +
           R"("permission_request","ts_ms":1000,"sequence":7,"request_id":"ui-1","tool_name":"Allow bash?",)"
           R"("description":"run rm?"})"},
      {"status change", status(2, 3),
       std::string(kHead) +
           R"("status_change","ts_ms":1000,"sequence":7,"old_status":"active","new_status":"idle"})"},
      {"status names", status(1, 4),
       std::string(kHead) +
           R"("status_change","ts_ms":1000,"sequence":7,"old_status":"starting","new_status":"error"})"},
      {"unknown status numbers", status(0, 9),
       std::string(kHead) +
           R"("status_change","ts_ms":1000,"sequence":7,"old_status":"unknown","new_status":"unknown"})"},
      {"stopped", status(-1, 5),
       std::string(kHead) +
           R"("status_change","ts_ms":1000,"sequence":7,"old_status":"unknown","new_status":"stopped"})"},
      {"model of the event", with(kesh::AcpEvent::Error{{.message = "m"}}, "claude-x"),
       std::string(kHead) + R"("error","ts_ms":1000,"sequence":7,"model":"claude-x","message":"m"})"},
      {"a completed reply", output("done", true),
       std::string(kHead) + R"("reply","ts_ms":1000,"sequence":7,"text":"done"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(one_line(c.event), c.line + "\n") << c.name;
}

TEST(TurnTraceLine, ChildSessionAndNoSequence) {
  TurnTrace trace("t1", ticking_clock());
  // A sequence of 0 means there is none, and the key is left out. The child session comes before
  // the model.
  trace.record(0, "child-1", with(kesh::AcpEvent::Error{{.message = "m"}}, "mod"));
  EXPECT_EQ(
      std::move(trace).finish(),
      R"({"turn_seq":1,"type":"error","ts_ms":1000,"child_session":"child-1","model":"mod","message":"m"})"
      "\n");
}

TEST(TurnTraceText, ChunksOfOneKindJoinIntoOneLineWithTheFirstChunksTimeAndSequence) {
  TurnTrace trace("t1", ticking_clock());
  // This chunk opens the pending text and fixes the line's time, 1000, and its sequence, 3. The
  // chunks with sequences 4 and 5 add only their text.
  trace.record(3, "", output("abc", false, "m"));
  trace.record(4, "", output("de", false, "m"));
  EXPECT_TRUE(trace.has_pending_text());
  // Pending text does not count as a written line until it is flushed.
  EXPECT_EQ(trace.lines_written(), 0u);
  // The completed flag closes the line straight away, without waiting for another event.
  trace.record(5, "", output("fghijk", true, "m"));
  EXPECT_FALSE(trace.has_pending_text());
  EXPECT_EQ(std::move(trace).finish(),
            R"({"turn_seq":1,"type":"reply","ts_ms":1000,"sequence":3,"model":"m","text":"abcdefghijk"})"
            "\n");
}

TEST(TurnTraceText, AChangeOfKindModelOrChildSessionStartsANewLine) {
  TurnTrace trace("t1", ticking_clock());
  // Each record below differs from the one before in kind, model or child session, so nothing
  // joins. The tool result first pushes out the pending "c", which keeps the lines in the order of
  // the events, and finish() writes the last thinking.
  trace.record(0, "", thinking("hm"));
  trace.record(0, "", output("a", false, "m1"));
  trace.record(0, "", output("b", false, "m2"));
  trace.record(0, "kid", output("c", false, "m2"));
  trace.record(0, "", tool_result(true, ""));
  trace.record(0, "", thinking(""));
  EXPECT_EQ(std::move(trace).finish(),
            R"({"turn_seq":1,"type":"thinking","ts_ms":1000,"text":"hm"})"
            "\n"
            R"({"turn_seq":2,"type":"reply","ts_ms":1001,"model":"m1","text":"a"})"
            "\n"
            R"({"turn_seq":3,"type":"reply","ts_ms":1002,"model":"m2","text":"b"})"
            "\n"
            R"({"turn_seq":4,"type":"reply","ts_ms":1003,"child_session":"kid","model":"m2","text":"c"})"
            "\n"
            R"({"turn_seq":5,"type":"tool_result","ts_ms":1004,"tool_id":"c1","success":true})"
            "\n"
            // An empty pending text is written too.
            R"({"turn_seq":6,"type":"thinking","ts_ms":1005,"text":""})"
            "\n");
}

TEST(TurnTraceText, LongTextKeepsWholeCharactersUpToTheLimitAndCountsTheRest) {
  // 100 chunks of 1000 three-byte characters: 300,000 bytes.
  TurnTrace trace("t1", ticking_clock());
  // The limit applies to the joined text and not to a single chunk: each chunk has only 3000
  // bytes. Bytes past the limit are dropped but still counted, which gives the 300000 below.
  for (int i = 0; i < 100; ++i)
    trace.record(0, "", output(repeat("€", 1000)));
  // Streamed text keeps only its beginning and has no marker inside; the extra size key alone
  // tells that it was cut. Other long values keep both ends.
  const std::string text = std::move(trace).finish();
  // 262,144 is not a multiple of 3: the last whole character ends one byte short.
  EXPECT_EQ(text, R"({"turn_seq":1,"type":"reply","ts_ms":1000,"text":")" + repeat("€", 87'381) +
                      R"(","text_original_size":300000})"
                      "\n");
}

TEST(TurnTracePayload, AValueOverTheLimitIsCutToHeadAndTailOnCharacterBoundaries) {
  const std::string value = repeat("€", 100'000);  // 300,000 bytes
  const std::string kept = repeat("€", 43'690);    // 131,070 bytes: the most whole characters in 131,072
  // The value is the raw output; the empty raw input leaves no key. Each side may hold 131,072
  // bytes, and 43,690 characters of three bytes fill 131,070 of them, as one more would have to be
  // split.
  const std::string line = one_line(tool_use("", value));
  // The marker names the size of the whole value, 300000, and not the number of bytes removed. Its
  // line breaks are escaped in the JSON, so the trace line stays one line.
  EXPECT_EQ(line,
            R"({"turn_seq":1,"type":"tool_call","ts_ms":1000,"sequence":7,"tool_id":"c1","tool_name":"bash",)"
            R"("tool_kind":"execute","status":"in_progress","raw_output":")" +
                kept + R"(\n…[300000 bytes truncated]…\n)" + kept +
                R"(","raw_output_original_size":300000})"
                "\n");
}

TEST(TurnTracePayload, EveryCutKeyReportsItsOriginalSize) {
  const std::string ascii(300'000, 'x');
  // For one-byte characters both sides are filled exactly: 131,072 at the head and as many at the
  // tail, together the limit of 262,144.
  const std::string cut =
      std::string(131'072, 'x') + R"(\n…[300000 bytes truncated]…\n)" + std::string(131'072, 'x');
  // The brackets count as part of the value, so the size is 300002 and each side holds one bracket
  // and 131,071 letters.
  EXPECT_EQ(one_line(tool_use("[" + ascii + "]")),
            R"({"turn_seq":1,"type":"tool_call","ts_ms":1000,"sequence":7,"tool_id":"c1","tool_name":"bash",)"
            R"("tool_kind":"execute","status":"in_progress","raw_input":")" +
                std::string("[") + std::string(131'071, 'x') + R"(\n…[300002 bytes truncated]…\n)" +
                std::string(131'071, 'x') +
                R"(]","raw_input_original_size":300002})"
                "\n");
  EXPECT_EQ(one_line(tool_result(true, ascii)),
            R"({"turn_seq":1,"type":"tool_result","ts_ms":1000,"sequence":7,"tool_id":"c1","success":true,)"
            R"("summary":")" +
                cut + R"(","summary_original_size":300000})" + "\n");
  // Both fields of one event are over the limit. Each is cut by itself, and its size key follows
  // directly after it.
  EXPECT_EQ(one_line(error(ascii, ascii)),
            R"({"turn_seq":1,"type":"error","ts_ms":1000,"sequence":7,"message":")" + cut +
                R"(","message_original_size":300000,"details":")" + cut +
                R"(","details_original_size":300000})" + "\n");
  EXPECT_EQ(one_line(permission(ascii)),
            R"({"turn_seq":1,"type":"permission_request","ts_ms":1000,"sequence":7,"request_id":"ui-1",)"
            R"("tool_name":"Allow bash?","description":")" +
                cut + R"(","description_original_size":300000})" + "\n");
  // Exactly at the limit a value is kept whole.
  const std::string at_limit(262'144, 'y');
  // 262,144 bytes is the last size kept whole: no marker and no size key appear.
  EXPECT_EQ(one_line(error("m", at_limit)),
            R"({"turn_seq":1,"type":"error","ts_ms":1000,"sequence":7,"message":"m","details":")" + at_limit +
                R"("})" + "\n");
}

TEST(TurnTracePayload, DeeplyNestedJsonIsWrittenAsAString) {
  // The text is about 10,000 bytes, far below the limit for cutting, so its depth is what turns it
  // into a string.
  const std::string deep = std::string(5'000, '[') + std::string(5'000, ']');
  // The leading newline rules out embedding the payload as received, so it would have to be parsed
  // and rewritten. As a string it keeps that newline, in escaped form.
  const std::string line = one_line(tool_use("\n" + deep));
  EXPECT_NE(line.find(R"("raw_input":"\n[[[)"), std::string::npos) << line.substr(0, 200);
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  // A nesting of 100 is still handled as JSON: the brackets stand unquoted and the newline is
  // gone.
  EXPECT_NE(one_line(tool_use("\n" + shallow)).find(R"("raw_input":)" + shallow + "}"), std::string::npos);
}

// JSON ends at no NUL byte: a payload holding one stays one string.
TEST(TurnTracePayload, TextWithANulByteIsWrittenAsAString) {
  // The length 4 keeps the NUL and the x in the string. The first two bytes alone would be valid
  // JSON, so a reader that stopped at the NUL would lose the rest.
  const std::string line = one_line(tool_use(std::string("{}\0x", 4)));
  EXPECT_NE(line.find(R"("raw_input":"{}\u0000x")"), std::string::npos) << line;
}

// Starts each test with an empty trace that fill() brings just past the size cap, with nothing
// dropped yet.
class FullTrace : public ::testing::Test {
 protected:
  // Fills the buffer past 8 MiB with tool results of 200,000 bytes.
  void fill() {
    // Below the limit for a single value, so the summaries are not cut. 41 lines make a little
    // over 8,200,000 bytes, under the cap of 8,388,608; the 42nd crosses it and is still written
    // whole.
    const std::string summary(200'000, 's');
    while (trace.lines_written() < 42)
      trace.record(0, "", tool_result(true, summary));
    ASSERT_EQ(trace.dropped_events(), 0u);
  }
  TurnTrace trace{"t1", ticking_clock()};
};

TEST_F(FullTrace, PastTheCapOnlyErrorsStatusChangesAndTheClosingLineAreWritten) {
  fill();
  // These four kinds are refused once the cap is passed. Each still reads the clock, 1042 to 1045,
  // but takes no line number.
  trace.record(0, "", tool_use("{}"));
  trace.record(0, "", tool_result(true, "x"));
  trace.record(0, "", permission("x"));
  trace.record(0, "", output("text", true));
  EXPECT_EQ(trace.dropped_events(), 4u);
  // Numbered 43, directly after the 42 filling lines, with the time 1046 after the four dropped
  // events.
  trace.record(0, "", error("boom", ""));
  trace.record(0, "", status(2, 3));
  // Reads 1048 but cannot be counted as dropped yet, since it is only pending. That is why the
  // closing line has the time 1049.
  trace.record(0, "", thinking("pending"));
  const std::vector<std::string> lines = lines_of(std::move(trace).finish());
  // 42 filling lines, the error, the status change and the closing line.
  ASSERT_EQ(lines.size(), 45u);
  EXPECT_EQ(lines[42], R"({"turn_seq":43,"type":"error","ts_ms":1046,"message":"boom"})");
  EXPECT_EQ(
      lines[43],
      R"({"turn_seq":44,"type":"status_change","ts_ms":1047,"old_status":"active","new_status":"idle"})");
  // The pending thinking is dropped at finish too: 5 in all.
  EXPECT_EQ(lines[44], R"({"turn_seq":45,"type":"trace_truncated","ts_ms":1049,"dropped_events":5})");
}

TEST_F(FullTrace, TheClosingLineNumbersOnFromTheLastWrittenLine) {
  fill();
  trace.record(0, "", tool_use("{}"));
  const std::vector<std::string> lines = lines_of(std::move(trace).finish());
  ASSERT_EQ(lines.size(), 43u);
  // The filling took the times 1000 to 1041 and the dropped call 1042, so the closing line gets
  // 1043. Its number 43 shows that the dropped call used none.
  EXPECT_EQ(lines.back(), R"({"turn_seq":43,"type":"trace_truncated","ts_ms":1043,"dropped_events":1})");
}

TEST(TurnTraceFailure, ALineThatCannotBeWrittenIsUndoneCountedAndLogged) {
  // Set up before the trace records anything, so that the warning is caught.
  keshd::testing::LogCapture log;
  TurnTrace trace("t1", ticking_clock());
  trace.record(0, "", error("first", ""));
  // The byte 0xff cannot occur in UTF-8, so this summary cannot be written as JSON. Whatever was
  // already put into the buffer for the line has to be taken out again, or the next line would
  // follow a broken one.
  trace.record(0, "", tool_result(true, "bad \xff byte"));
  trace.record(0, "", error("third", ""));
  EXPECT_EQ(trace.lines_written(), 2u);
  EXPECT_EQ(trace.dropped_events(), 1u);
  // The third event is numbered 2, as the failed line gave its number back, while its time 1002
  // shows that the failed one had read 1001. The closing line appears whenever something was
  // dropped, even far below the cap.
  EXPECT_EQ(std::move(trace).finish(),
            R"({"turn_seq":1,"type":"error","ts_ms":1000,"message":"first"})"
            "\n"
            R"({"turn_seq":2,"type":"error","ts_ms":1002,"message":"third"})"
            "\n"
            R"({"turn_seq":3,"type":"trace_truncated","ts_ms":1003,"dropped_events":1})"
            "\n");
  // One failure gives one warning, and the warning names the kind of the event.
  EXPECT_EQ(log.count("warning turn trace line serialization failed e="), 1) << log.text();
  EXPECT_EQ(log.count("kind=tool_result"), 1) << log.text();
}

TEST(TurnTraceEmpty, UntracedEventsLeaveNothing) {
  TurnTrace trace("t1", ticking_clock());
  trace.record(1, "", plan_update());
  trace.record(2, "", with(kesh::AcpEvent::AvailableCommands{}));
  trace.record(3, "", with(kesh::AcpEvent::Raw{{.method = "session_title"}}));
  // An event without any payload is ignored like the untraced kinds.
  trace.record(4, "", kesh::AcpEvent{});
  EXPECT_TRUE(trace.is_empty());
  // With nothing recorded and nothing dropped there is no closing line either, so the result is an
  // empty text.
  EXPECT_EQ(std::move(trace).finish(), "");

  TurnTrace pending("t1", ticking_clock());
  // Even a chunk without text opens a pending line that finish() would write, so the trace no
  // longer counts as empty.
  pending.record(0, "", thinking(""));
  EXPECT_FALSE(pending.is_empty());
}

}  // namespace
}  // namespace keshd::runtime::turn_trace
