/*
 * Turns a tool call or a tool result into the JSON text of its message's metadata. Both builders
 * fill an insertion-ordered object, take their content list from content_array and finish in
 * compact, so key order and the treatment of malformed text are settled in one place.
 */
#include "runtime/turn_aggregator/tool_metadata.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "quorval/proto/kesh/agent_event.pb.hpp"

namespace keshd::runtime::turn_aggregator {
namespace {

using Json = nlohmann::ordered_json;

std::string compact(const Json& value) {
  // The indent of -1 puts everything on one line. The error handler matters: the default one
  // throws on a string that is not valid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json content_item(const kesh::AcpToolCallContent::Payload& payload) {
  Json item = Json::object();
  if (const auto* text = std::get_if<kesh::AcpToolCallContent::Text>(&payload)) {
    item["type"] = "text";
    item["text"] = text->value.text;
  } else if (const auto* diff = std::get_if<kesh::AcpToolCallContent::Diff>(&payload)) {
    item["type"] = "diff";
    item["path"] = diff->value.path;
    // The null must stay distinct from an empty string: an old text of "" is written as "", and
    // just an absent one as null.
    item["old_text"] = diff->value.old_text ? Json(*diff->value.old_text) : Json(nullptr);
    item["new_text"] = diff->value.new_text;
  } else if (const auto* terminal = std::get_if<kesh::AcpToolCallContent::Terminal>(&payload)) {
    item["type"] = "terminal";
    item["terminal_id"] = terminal->value.terminal_id;
  }
  return item;
}

Json content_array(const std::vector<kesh::AcpToolCallContent>& content) {
  Json items = Json::array();
  for (const kesh::AcpToolCallContent& entry : content)
    if (entry.payload) items.push_back(content_item(*entry.payload));
  return items;
}

}  // namespace

std::string tool_call_metadata(const kesh::AcpToolUse& call) {
  Json params = Json::object();
  // Parameter values are strings and stay so in the JSON: a timeout of 30 appears as "30", not as
  // a number.
  for (const auto& [key, value] : call.params)
    params[key] = value;
  Json locations = Json::array();
  for (const kesh::AcpToolCallLocation& location : call.locations) {
    Json entry = Json::object();
    entry["path"] = location.path;
    entry["line"] = location.line ? Json(*location.line) : Json(nullptr);
    locations.push_back(std::move(entry));
  }
  Json metadata = Json::object();
  metadata["tool_id"] = call.tool_id;
  metadata["tool_name"] = call.tool_name;
  metadata["tool_kind"] = call.tool_kind;
  metadata["description"] = call.description;
  metadata["params"] = std::move(params);
  // Stored as a string and not parsed, so input that is not valid JSON cannot break the metadata.
  // The text {"a":1} is written as "{\"a\":1}".
  metadata["raw_input_json"] = call.raw_input_json;
  metadata["status"] = call.status;
  metadata["locations"] = std::move(locations);
  metadata["content"] = content_array(call.content);
  return compact(metadata);
}

std::string tool_result_metadata(const kesh::AcpToolResult& result) {
  Json metadata = Json::object();
  metadata["tool_id"] = result.tool_id;
  metadata["success"] = result.success;
  metadata["raw_output_json"] = result.raw_output_json;
  metadata["content"] = content_array(result.content);
  return compact(metadata);
}

}  // namespace keshd::runtime::turn_aggregator
