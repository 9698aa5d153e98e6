#pragma once

// The metadata of tool-call and tool-result messages: compact JSON with the
// keys in this order.
//
//   call:   tool_id, tool_name, tool_kind, description, params (object),
//           raw_input_json (the text as a string), status,
//           locations ([{path, line or null}]), content
//   result: tool_id, success, raw_output_json (the text as a string), content
//
// A content item becomes {"type":"text","text"}, {"type":"diff","path",
// "old_text" (null for a new file),"new_text"} or {"type":"terminal",
// "terminal_id"}; an item without payload is left out. Text that is not
// UTF-8 is written with U+FFFD in its place, so building never fails.

#include <string>

namespace kesh {
struct AcpToolUse;
struct AcpToolResult;
}  // namespace kesh

namespace keshd::runtime::turn_aggregator {

std::string tool_call_metadata(const kesh::AcpToolUse& call);
std::string tool_result_metadata(const kesh::AcpToolResult& result);

}  // namespace keshd::runtime::turn_aggregator
