/*
 * Checks how agent events and stored session entries are translated into client events.
 * TranslateState links the calls: it counts how much of a text or thinking block has been sent,
 * remembers running tools by call id and holds a provider error until it is taken. Live events go
 * through translate_event, and replay_entries later uses the same state to add just what the live
 * stream missed. The order of calls within a test therefore matters, and tables that need a clean
 * start create a new state per case. The remaining tests cover stateless helpers for tool kinds,
 * abort wording, summary length and JSON text.
 */
#include "runtime/pi_rpc/translate/translate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pi_rpc/acp_print.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::translate {
namespace {

using Events = std::vector<kesh::AcpEvent>;

// Malformed text throws in Json::parse, so a typing error in a test's JSON shows up as a failed
// test and not as an ignored event.
Json json(const char* text) {
  return Json::parse(text);
}

// Expected events are compared whole, so is_complete has to be false here just as in the
// translated chunks, including the tail sent at the end of a block.
kesh::AcpEvent output(std::string text) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{.text = std::move(text), .is_complete = false}};
  return event;
}

kesh::AcpEvent thinking(std::string text) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Thinking{kesh::AcpThinking{.text = std::move(text)}};
  return event;
}

// Prints the events for failure messages, one per line, because a mismatch in a list is hard to
// read otherwise.
std::string shown(const Events& events) {
  std::string out;
  for (const auto& event : events)
    out += event.debug_text() + "\n";
  return out;
}

// The caller names the text field because it differs by type: deltas carry "delta", while block
// ends carry the full text in "content". The index tells apart the blocks of one message.
Json update(const char* type, const char* field, std::string text, std::int64_t index = 0) {
  Json event = Json::object();
  event["type"] = "message_update";
  event["assistantMessageEvent"] = Json{{"type", type}, {field, std::move(text)}, {"contentIndex", index}};
  return event;
}

// An assistant message can end in three ways that matter here. An abort is reported at once,
// whether it is given as the stop reason or recognised from the error text; another error is held
// back in the state; a normal stop gives nothing. Messages from the user, or a message that is no
// object, are ignored even if they mention an error.
TEST(TranslateEvent, MessageEndTable) {
  struct Case {
    const char* name;
    const char* event;
    // The events returned by the call itself, as opposed to the error left behind in the state.
    Events now;
    // An error with no text is still held, with "" as its message, so it stays distinct from
    // nullopt, which means that no error occurred.
    std::optional<kesh::AcpEvent> held;
  };
  const Case cases[] = {
      {"aborted without a message",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted"}})",
       {aborted_turn_error("Aborted")},
       std::nullopt},
      {"aborted with an empty message",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted","errorMessage":""}})",
       {aborted_turn_error("Aborted")},
       std::nullopt},
      {"aborted with a number",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted","errorMessage":42}})",
       {aborted_turn_error("42")},
       std::nullopt},
      {"error that is an abort",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"Request was aborted."}})",
       {aborted_turn_error("Request was aborted.")},
       std::nullopt},
      {"provider error is held",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"429 rate limited"}})",
       {},
       error_event(kModelProviderError, "429 rate limited")},
      {"error without a message is held empty",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"error"}})",
       {},
       error_event(kModelProviderError, "")},
      {"a user message",
       R"({"type":"message_end","message":{"role":"user","stopReason":"error","errorMessage":"x"}})",
       {},
       std::nullopt},
      {"a normal stop",
       R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop"}})",
       {},
       std::nullopt},
      {"message not an object", R"({"type":"message_end","message":"aborted"})", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new state per case keeps an error held by one row from showing up in the next.
    TranslateState state;
    EXPECT_EQ(translate_event(state, json(c.event)), c.now) << c.name;
    EXPECT_EQ(state.take_turn_error(), c.held) << c.name;
  }
}

// There is one slot for a held error, not a queue, so "second" overwrites "first". Taking the
// error also empties the slot, which is why the second take returns nullopt.
TEST(TranslateEvent, ALaterProviderErrorReplacesTheHeldOne) {
  TranslateState state;
  translate_event(state, json(R"({"type":"message_end","message":{"role":"assistant","stopReason":"error",
                                  "errorMessage":"first"}})"));
  translate_event(state, json(R"({"type":"message_end","message":{"role":"assistant","stopReason":"error",
                                  "errorMessage":"second"}})"));
  EXPECT_EQ(state.take_turn_error(), error_event(kModelProviderError, "second"));
  EXPECT_EQ(state.take_turn_error(), std::nullopt);
}

// The two deltas send "Hel" and "lo", 5 bytes in all. The first end carries the 11 bytes of "Hello
// world", so the 6 bytes of " world" are still owed. The repeated end finds all 11 sent and emits
// nothing, which keeps a duplicated end from doubling the text.
TEST(TranslateEvent, TextDeltasThenTheirEndEmitOnlyTheMissingTail) {
  TranslateState state;
  Events events;
  for (const Json& event :
       {update("text_delta", "delta", "Hel"), update("text_delta", "delta", "lo"),
        update("text_end", "content", "Hello world"), update("text_end", "content", "Hello world")})
    for (auto& e : translate_event(state, event))
      events.push_back(std::move(e));
  EXPECT_EQ(events, (Events{output("Hel"), output("lo"), output(" world")})) << shown(events);
}

// The amount sent is stored per pair of kind and index. If the kind were left out, the text block
// "plan" would be taken as already sent by the thinking block, and without the index "plan B"
// would lose its first four bytes. The last line repeats text block 0 to show that block 1 did not
// disturb its count.
TEST(TranslateEvent, BlocksAreCountedByKindAndIndex) {
  TranslateState state;
  EXPECT_EQ(translate_event(state, update("thinking_end", "content", "plan")), Events{thinking("plan")})
      << "a block never streamed comes whole at its end";
  EXPECT_EQ(translate_event(state, update("text_end", "content", "plan")), Events{output("plan")})
      << "text and thinking at the same index are apart";
  EXPECT_EQ(translate_event(state, update("text_end", "content", "plan B", 1)), Events{output("plan B")});
  EXPECT_EQ(translate_event(state, update("text_end", "content", "plan")), Events{});
}

// The count is in bytes and can land inside a UTF-8 character when the final text differs from the
// streamed one. Here "ab" sets it to 2, but the final text is one byte for "a", two for the next
// character and one for "b", so offset 2 is the middle of that character. The cut moves back to
// offset 1, because half a character would not be valid text.
TEST(TranslateEvent, AnEndCutInsideACharacterStartsAtThatCharacter) {
  TranslateState state;
  translate_event(state, update("text_delta", "delta", "ab"));
  // The literal is split before "b" because b is a hex digit, and "\xB1b" would be read as one
  // longer escape.
  EXPECT_EQ(translate_event(state, update("text_end", "content",
                                          "a\xC3\xB1"
                                          "b")),
            Events{output("\xC3\xB1"
                          "b")});
}

// Empty deltas, deltas that are not strings, tool call deltas and updates whose inner event is no
// object are dropped without an event or an exception.
TEST(TranslateEvent, DeltasThatDoNotFitGiveNothing) {
  TranslateState state;
  EXPECT_EQ(translate_event(state, update("text_delta", "delta", "")), Events{});
  EXPECT_EQ(
      translate_event(state, json(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta",
                                           "delta":5}})")),
      Events{});
  EXPECT_EQ(translate_event(state,
                            json(R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta",
                                           "delta":"x"}})")),
            Events{});
  EXPECT_EQ(translate_event(state, json(R"({"type":"message_update","assistantMessageEvent":"text_delta"})")),
            Events{});
  // A content index that is no 64-bit integer counts as 0.
  translate_event(state, json(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta",
                                  "delta":"ab","contentIndex":1.5}})"));
  // The delta with index 1.5 was booked under index 0, so two of the three bytes count as sent and
  // "c" remains.
  EXPECT_EQ(translate_event(state, update("text_end", "content", "abc", 0)), Events{output("c")});
}

// Names are matched exactly and case-sensitively, so "Bash" is "other" although "bash" is
// "execute". Unknown and empty names also fall to "other".
TEST(TranslateEvent, ToolKindTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash", "execute"},    {"powershell", "execute"},
      {"Bash", "other"},      {"read", "read"},
      {"edit", "edit"},       {"write", "edit"},
      {"multi_edit", "edit"}, {"grep", "search"},
      {"glob", "search"},     {"find", "search"},
      {"list", "search"},     {"webfetch", "fetch"},
      {"web_fetch", "fetch"}, {"", "other"},
      {"mcp__x", "other"},
  };
  for (const auto& [name, kind] : cases)
    EXPECT_EQ(tool_kind(name), kind) << name;
}

// Arguments that are an object give one param per key, with values turned into text: 30 becomes
// "30" and null becomes "". Other values go whole under the key "input", except null, which gives
// no params.
TEST(TranslateEvent, ToolStartArgsTable) {
  struct Case {
    const char* event;
    std::map<std::string, std::string> params;
    // The arguments as compact JSON text. It separates a null argument, "null", from a missing
    // one, "".
    std::string raw;
  };
  const Case cases[] = {
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":"ls -la"})",
       {{"input", "ls -la"}},
       R"("ls -la")"},
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":null})", {}, "null"},
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash"})", {}, ""},
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":[1,"a"]})",
       {{"input", R"([1,"a"])"}},
       R"([1,"a"])"},
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash",
          "args":{"command":"git status","timeout":30,"env":null,"opts":{"a":true}}})",
       {{"command", "git status"}, {"timeout", "30"}, {"env", ""}, {"opts", R"({"a":true})"}},
       R"({"command":"git status","timeout":30,"env":null,"opts":{"a":true}})"},
  };
  for (const Case& c : cases) {
    TranslateState state;
    const Events events = translate_event(state, json(c.event));
    // The event is read by index next, so an empty result must stop the test first.
    ASSERT_EQ(events.size(), 1u) << c.event;
    const auto& use = std::get<kesh::AcpEvent::ToolUse>(*events[0].event).value;
    EXPECT_EQ(use.params, c.params) << c.event;
    EXPECT_EQ(use.raw_input_json, c.raw) << c.event;
    EXPECT_EQ(use.tool_id, "c1");
    EXPECT_EQ(use.tool_name, "bash");
    EXPECT_EQ(use.tool_kind, "execute");
    EXPECT_EQ(use.status, "in_progress");
    EXPECT_TRUE(use.description.empty());
    EXPECT_TRUE(events[0].model.empty());
    // The start must register the call under its id, because the end event carries no tool name
    // and replay looks up which tools are still running.
    EXPECT_EQ(state.tools.at("c1"), "bash");
  }
}

// Success is lost on a boolean true in isError and not on the string "true". The summary joins the
// text parts with line breaks and skips images and parts whose text is no string, while the raw
// output keeps the whole result.
TEST(TranslateEvent, ToolEndTable) {
  struct Case {
    const char* name;
    const char* event;
    bool success;
    std::string summary;
    std::string raw;
  };
  const Case cases[] = {
      {"isError true", R"({"type":"tool_execution_end","toolCallId":"c1","isError":true,"result":"boom"})",
       false, "", R"("boom")"},
      {"isError as a string", R"({"type":"tool_execution_end","toolCallId":"c1","isError":"true"})", true, "",
       ""},
      {"texts among an image",
       R"({"type":"tool_execution_end","toolCallId":"c1","isError":false,"result":{"content":[
          {"type":"image","data":"AAAA"},{"type":"text","text":"one"},{"type":"text","text":"two"},
          {"type":"text","text":7}]}})",
       true, "one\ntwo",
       R"({"content":[{"type":"image","data":"AAAA"},{"type":"text","text":"one"},{"type":"text","text":"two"},{"type":"text","text":7}]})"},
      {"null result", R"({"type":"tool_execution_end","toolCallId":"c1","result":null})", true, "", "null"},
  };
  for (const Case& c : cases) {
    TranslateState state;
    // Registers the call by hand, in place of a start event, so the case can check that the end
    // removes it.
    state.tools.emplace("c1", "bash");
    const Events events = translate_event(state, json(c.event));
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto& result = std::get<kesh::AcpEvent::ToolResult>(*events[0].event).value;
    EXPECT_EQ(result.tool_id, "c1") << c.name;
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_EQ(result.summary, c.summary) << c.name;
    EXPECT_EQ(result.raw_output_json, c.raw) << c.name;
    // Removal happens for failed calls as well. An entry left behind would make a later replay
    // report the same result again.
    EXPECT_FALSE(state.tools.contains("c1")) << c.name;
  }
}

// An empty error text falls back to the JSON of the whole event, so the client never gets an
// extension error without any content. Event types without a translation, types that are no string
// and input that is no object give an empty list.
TEST(TranslateEvent, ExtensionErrorsAndUnknownInput) {
  TranslateState state;
  EXPECT_EQ(translate_event(state, json(R"({"type":"extension_error","error":"gate crashed"})")),
            Events{error_event(kExtensionError, "gate crashed")});
  EXPECT_EQ(translate_event(state, json(R"({"type":"extension_error","error":""})")),
            Events{error_event(kExtensionError, R"({"type":"extension_error","error":""})")});
  for (const char* ignored : {R"({"type":"turn_start"})", R"({"type":"agent_end"})", R"({"type":7})", R"({})",
                              R"([1])", R"("message_end")", R"({"type":"Message_end"})"})
    EXPECT_EQ(translate_event(state, json(ignored)), Events{}) << ignored;
}

// The limit counts characters, not bytes: 20,000 two-byte characters take up 40,000 bytes and
// still pass unchanged. One more character brings the cut, and the "..." is added after the 20,000
// kept characters rather than counted among them.
TEST(TranslateEvent, LongToolResultsAreCutAtTwentyThousandCharacters) {
  std::string ok;
  for (int i = 0; i < 20000; ++i)
    ok += "\xC3\xA9";  // two bytes, one character
  EXPECT_EQ(truncate_tool_summary(ok), ok);
  EXPECT_EQ(truncate_tool_summary(ok + "x"), ok + "...");
}

// Replay walks the stored entries in order and sends what the live stream did not. The thinking
// block was never streamed and comes whole, the text block lacks just "lo", and the tool result is
// sent because c1 is still running.
TEST(ReplayEntries, EmitsUnsentTailsAndTheResultsOfRunningTools) {
  TranslateState state;
  translate_event(state, json(R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash"})"));
  // Index 1 is the position of the text part within the content of entry e4, after the thinking
  // part at 0. Replay must use the same numbering, or it would send "Hello" again in full.
  translate_event(state, update("text_delta", "delta", "Hel", 1));
  const Json entries = json(R"([
    {"type":"session","id":"x"},
    {"type":"message","id":"e3","message":{"role":"user","content":"go"}},
    {"type":"message","id":"e4","message":{"role":"assistant","content":[
      {"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"},{"type":"toolCall","id":"c1"}]}},
    {"type":"message","id":"e5","message":{"role":"toolResult","toolCallId":"c1","isError":true,
      "content":[{"type":"text","text":"denied"}]}},
    {"type":"message","id":"e6","message":{"role":"toolResult","toolCallId":"c1","content":[]}},
    {"type":"message","id":"e7","message":{"role":"toolResult","toolCallId":"never","content":[]}},
    {"type":"message","id":"e8","message":{"role":7}},
    "junk"])");
  const Events events = replay_entries(state, entries);
  // Three events from eight entries: e5 ends c1, so e6 with the same id gives nothing, and e7
  // names a call that was never started. The session entry, the user message, the numeric role and
  // the plain string are skipped.
  ASSERT_EQ(events.size(), 3u) << shown(events);
  EXPECT_EQ(events[0], thinking("hmm"));
  EXPECT_EQ(events[1], output("lo"));
  // In stored entries the tool result is a message of its own, so the raw output is that whole
  // message and not just its content.
  const auto& result = std::get<kesh::AcpEvent::ToolResult>(*events[2].event).value;
  EXPECT_EQ(result.tool_id, "c1");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.summary, "denied");
  EXPECT_EQ(
      result.raw_output_json,
      R"({"role":"toolResult","toolCallId":"c1","isError":true,"content":[{"type":"text","text":"denied"}]})");
  EXPECT_TRUE(state.tools.empty());
  // The first replay updated the block counts and removed c1, which makes a repeated replay
  // harmless. Input that is not an array of entries gives nothing either.
  EXPECT_EQ(replay_entries(state, entries), Events{}) << "a second replay finds everything sent";
  EXPECT_EQ(replay_entries(state, json(R"({"type":"message"})")), Events{});
}

// Block counts and the held error belong to one turn, but a tool may outlast it, and dropping its
// entry would lose the result that arrives later.
TEST(TranslateState, ResetTurnKeepsTheRunningTools) {
  TranslateState state;
  translate_event(state, json(R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash"})"));
  translate_event(state, update("text_delta", "delta", "abc"));
  state.stash_turn_error("quota");
  state.reset_turn();
  EXPECT_TRUE(state.blocks.empty());
  EXPECT_FALSE(state.turn_error);
  EXPECT_EQ(state.tools.size(), 1u);
  // With the counts cleared, index 0 is a new block, so "abc" is sent in full although the same
  // text was streamed before the reset.
  EXPECT_EQ(translate_event(state, update("text_end", "content", "abc")), Events{output("abc")});
}

// The wording is matched closely, so "abort" or "aborted by user" is no match, while outer blanks
// and a final full stop do not matter. Tool results accept two further forms, "Command aborted"
// and "operation aborted", which do not count as an abort in an error detail.
TEST(AbortLike, Table) {
  struct Case {
    const char* text;
    bool detail;
    bool tool_result;
  };
  const Case cases[] = {
      {"  AbortError: user cancelled ", true, true},
      {"abort", false, false},
      {"Aborted", true, true},
      {"aborted by user", false, false},
      {"The operation was aborted.", true, true},
      {"MessageAbortedError", true, true},
      {"Request was aborted", true, true},
      {"Command aborted", false, true},
      {"operation aborted", false, true},
      {"", false, false},
      {"   ", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_abort_like_detail(c.text), c.detail) << c.text;
    EXPECT_EQ(is_abort_like_tool_result(c.text), c.tool_result) << c.text;
  }
}

// Strings come out without quotes or escapes and null as empty text, while other values become
// compact JSON. The object keeps "b" before "a", so keys stay in the order in which they were
// written.
TEST(JsonText, ValueToStringTable) {
  EXPECT_EQ(json_value_to_string(json("null")), "");
  EXPECT_EQ(json_value_to_string(json(R"("a \"q\"")")), "a \"q\"");
  EXPECT_EQ(json_value_to_string(json("1.5")), "1.5");
  EXPECT_EQ(json_value_to_string(json(R"({"b":1,"a":[true]})")), R"({"b":1,"a":[true]})");
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::translate
