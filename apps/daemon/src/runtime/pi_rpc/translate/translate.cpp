/*
 * Translates the agent's JSON events into agent events, with TranslateState as the memory between
 * calls. translate_event picks a handler by type; streamed text ends up in delta_or_end, which
 * counts the bytes sent for each block, and tool starts and ends add to and remove from
 * state.tools. replay_entries runs stored messages against the same state, so it sends only what
 * the live stream had not. For that to work, the state must be the one the live events went
 * through, and it must not be reset in between.
 */
#include "runtime/pi_rpc/translate/translate.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::translate {
namespace {

using Events = std::vector<kesh::AcpEvent>;

// Block ends come through here as well as deltas, so is_complete stays false even for the last
// piece of a block.
kesh::AcpEvent text_event(bool thinking, std::string text) {
  kesh::AcpEvent event;
  if (thinking)
    event.event = kesh::AcpEvent::Thinking{kesh::AcpThinking{.text = std::move(text)}};
  else
    event.event = kesh::AcpEvent::Output{kesh::AcpOutput{.text = std::move(text), .is_complete = false}};
  return event;
}

// contentIndex when it is an integer that fits 64 signed bits; else 0.
std::int64_t content_index(const Json& message_event) {
  const Json* index = find_member(message_event, "contentIndex");
  if (!index) return 0;
  // is_number_integer() is also true for unsigned numbers, so this test must come first; otherwise
  // a value above the signed maximum would be converted before its range is checked.
  if (index->is_number_unsigned()) {
    const auto value = index->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (index->is_number_integer()) return index->get<std::int64_t>();
  return 0;
}

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx: 0xA9 passes the test,
// the lead byte 0xC3 does not.
bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

Events message_end(TranslateState& state, const Json& event) {
  const Json* message = find_member(event, "message");
  if (!message || !message->is_object() || string_member(*message, "role") != "assistant") return {};
  const std::string stop = string_member(*message, "stopReason");
  const std::optional<std::string> error_message = member_text(*message, "errorMessage");
  if (stop == "aborted") {
    const bool has_detail = error_message && !error_message->empty();
    return {aborted_turn_error(has_detail ? *error_message : "Aborted")};
  }
  if (stop == "error") {
    // Some aborts arrive as errors whose text tells of the abort. They are reported at once like a
    // real "aborted" stop and are not stashed.
    if (error_message && !error_message->empty() && is_abort_like_detail(*error_message))
      return {aborted_turn_error(*error_message)};
    // Nothing is emitted here. The error waits in the state, and a missing errorMessage is held as
    // an empty detail.
    state.stash_turn_error(error_message.value_or(std::string()));
  }
  return {};
}

Events message_update(TranslateState& state, const Json& event) {
  const Json* update = find_member(event, "assistantMessageEvent");
  if (!update || !update->is_object()) return {};
  const std::string type = string_member(*update, "type");
  if (type == "text_delta") return delta_or_end(state, false, *update, false);
  if (type == "text_end") return delta_or_end(state, false, *update, true);
  if (type == "thinking_delta") return delta_or_end(state, true, *update, false);
  if (type == "thinking_end") return delta_or_end(state, true, *update, true);
  return {};
}

Events extension_error(const Json& event) {
  std::string detail = member_text(event, "error").value_or(std::string());
  // Reached for a missing "error" and also for one that is null or an empty string, since both
  // read as empty text.
  if (detail.empty()) detail = compact_json(event);
  return {error_event(kExtensionError, std::move(detail))};
}

Events tool_start(TranslateState& state, const Json& event) {
  kesh::AcpToolUse use;
  use.tool_id = string_member(event, "toolCallId");
  use.tool_name = string_member(event, "toolName");
  // Remembered before the event is built, so that a replay can match a stored result to this call.
  // A repeated id replaces the earlier name.
  state.tools.insert_or_assign(use.tool_id, use.tool_name);
  if (const Json* args = find_member(event, "args")) {
    // Object arguments become one parameter per member, and other values go under "input" as text.
    // A null gives no parameters, yet raw_input_json still records it as "null".
    if (args->is_object())
      use.params = params_from_args(*args);
    else if (!args->is_null())
      use.params.emplace("input", json_value_to_string(*args));
    use.raw_input_json = compact_json(*args);
  }
  use.tool_kind = std::string(tool_kind(use.tool_name));
  use.status = "in_progress";
  kesh::AcpEvent out;
  out.event = kesh::AcpEvent::ToolUse{std::move(use)};
  return {std::move(out)};
}

// isError negated when it is a boolean; true otherwise.
bool success_of(const Json& value) {
  const Json* is_error = find_member(value, "isError");
  return !(is_error && is_error->is_boolean() && is_error->get<bool>());
}

Events tool_end(TranslateState& state, const Json& event) {
  kesh::AcpToolResult result;
  result.tool_id = string_member(event, "toolCallId");
  // An id that is not known as running is no obstacle: the result is still emitted. Only the
  // replay insists on a running tool.
  if (const auto it = state.tools.find(result.tool_id); it != state.tools.end()) state.tools.erase(it);
  result.success = success_of(event);
  const Json* output = find_member(event, "result");
  result.summary = truncate_tool_summary(tool_result_text(output));
  if (output) result.raw_output_json = compact_json(*output);
  kesh::AcpEvent out;
  out.event = kesh::AcpEvent::ToolResult{std::move(result)};
  return {std::move(out)};
}

void append(Events& to, Events more) {
  for (auto& event : more)
    to.push_back(std::move(event));
}

// Reports a stored result only if its tool is still in state.tools. Erasing the entry means that a
// second stored result with the same id yields nothing. Here the message itself holds "content"
// and "isError", so it takes the place of the "result" object that tool_end reads.
Events replay_tool_result(TranslateState& state, const Json& message) {
  const Json* id = find_member(message, "toolCallId");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return {};
  const auto running = state.tools.find(id->get_ref<const std::string&>());
  if (running == state.tools.end()) return {};
  kesh::AcpToolResult result;
  // The id is copied before the erase, which destroys the key that `running` points to.
  result.tool_id = running->first;
  state.tools.erase(running);
  result.success = success_of(message);
  result.summary = truncate_tool_summary(tool_result_text(&message));
  result.raw_output_json = compact_json(message);
  kesh::AcpEvent out;
  out.event = kesh::AcpEvent::ToolResult{std::move(result)};
  return {std::move(out)};
}

Events replay_assistant(TranslateState& state, const Json& message) {
  const Json* content = find_member(message, "content");
  if (!content || !content->is_array()) return {};
  Events events;
  std::int64_t index = 0;
  for (const Json& block : *content) {
    // Counts each block, including the kinds skipped below, so that the number matches the
    // position in the content array. In [tool call, text] the text has index 1.
    const std::int64_t at = index++;
    const Json* type = find_member(block, "type");
    if (!type || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "thinking") {
      // The stored block is dressed up as the end event the stream would have sent, so
      // delta_or_end compares it with the bytes already counted and returns just the missing tail.
      Json end = {
          {"type", "thinking_end"}, {"content", string_member(block, "thinking")}, {"contentIndex", at}};
      append(events, delta_or_end(state, true, end, true));
    } else if (kind == "text") {
      Json end = {{"type", "text_end"}, {"content", string_member(block, "text")}, {"contentIndex", at}};
      append(events, delta_or_end(state, false, end, true));
    }
  }
  return events;
}

}  // namespace

std::string_view tool_kind(std::string_view name) {
  if (name == "bash" || name == "powershell") return "execute";
  if (name == "read") return "read";
  if (name == "edit" || name == "write" || name == "multi_edit") return "edit";
  if (name == "grep" || name == "glob" || name == "find" || name == "list") return "search";
  if (name == "webfetch" || name == "web_fetch") return "fetch";
  return "other";
}

Events translate_event(TranslateState& state, const Json& event) {
  const Json* type_member = find_member(event, "type");
  if (!type_member || !type_member->is_string()) return {};
  const std::string& type = type_member->get_ref<const std::string&>();
  if (type == "message_end") return message_end(state, event);
  if (type == "message_update") return message_update(state, event);
  if (type == "extension_error") return extension_error(event);
  if (type == "tool_execution_start") return tool_start(state, event);
  if (type == "tool_execution_end") return tool_end(state, event);
  return {};
}

// `end` selects the mode, and the "type" inside message_event is not looked at. Text and thinking
// with the same index are separate blocks because the kind is part of the key.
Events delta_or_end(TranslateState& state, bool thinking, const Json& message_event, bool end) {
  const auto key =
      std::make_pair(thinking ? BlockKind::Thinking : BlockKind::Text, content_index(message_event));
  if (!end) {
    const Json* delta = find_member(message_event, "delta");
    if (!delta || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return {};
    const std::string& text = delta->get_ref<const std::string&>();
    state.blocks[key] += text.size();
    return {text_event(thinking, text)};
  }
  // The reference lets the count be updated below. A block without deltas starts at 0, so its end
  // emits the whole content.
  std::uint64_t& emitted = state.blocks[key];
  const Json* content = find_member(message_event, "content");
  if (!content || !content->is_string()) return {};
  const std::string& text = content->get_ref<const std::string&>();
  // Only lengths are compared, on the understanding that the deltas are the beginning of the
  // content. After "Hel" and "lo" the count is 5: an end with "Hello" emits nothing, one with
  // "Hello!" emits "!".
  if (emitted >= text.size()) return {};
  std::size_t start = static_cast<std::size_t>(emitted);
  // Steps back when the count falls inside a character, so the piece is not cut within it. With 1
  // byte counted of a 2-byte character, start goes from 1 to 0 and the full character is sent.
  while (start > 0 && is_continuation_byte(text[start]))
    --start;
  emitted = text.size();
  return {text_event(thinking, text.substr(start))};
}

// Entries are handled in stored order and the events keep that order. Entries that are not
// messages, or whose role is neither "toolResult" nor "assistant", are passed over.
Events replay_entries(TranslateState& state, const Json& entries) {
  Events events;
  if (!entries.is_array()) return events;
  for (const Json& entry : entries) {
    if (string_member(entry, "type") != "message") continue;
    const Json* message = find_member(entry, "message");
    if (!message || !message->is_object()) continue;
    const Json* role = find_member(*message, "role");
    if (!role || !role->is_string()) continue;
    const std::string& name = role->get_ref<const std::string&>();
    if (name == "toolResult")
      append(events, replay_tool_result(state, *message));
    else if (name == "assistant")
      append(events, replay_assistant(state, *message));
  }
  return events;
}

}  // namespace keshd::runtime::pi_rpc::translate
