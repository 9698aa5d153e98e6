#pragma once

// The bytes of an agent event published live to a session's members. Tool
// events can carry very large JSON (file contents, diffs, command output),
// so a tool call or result is cut down, on a copy, before its runtime
// envelope is encoded:
//   - per field: listed string members of the tool input, the "output" and
//     "error" of a tool state, and parameter values longer than 4096 bytes
//     are cut to 4096 characters; object and array members whose JSON is
//     longer than 4096 bytes become "[object truncated]" or
//     "[<n> items truncated]";
//   - per document: a tool input or output whose compact JSON is longer
//     than 8192 bytes loses "output", "error", "content" and "data", and if
//     still too long becomes its first 8192 characters (parsed back when
//     that is JSON, else as a JSON string);
//   - per envelope: when the encoding still exceeds 65536 bytes, the raw
//     JSON is cut to 2048 characters and only the parameters "filePath",
//     "command", "name" and "subagent_type" stay; if it still exceeds 65536,
//     the raw JSON is emptied.
// Characters are Unicode scalar values; every cut string ends with the
// marker "...[truncated for live transport]". Everything else of the event
// and the envelope is kept. Any other event is encoded unchanged.
//
// Synchronous, never fails; logs one debug line when it cut something.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::acp_live_transport {

inline constexpr std::size_t kFieldCut = 4096;
inline constexpr std::size_t kJsonCap = 8192;
inline constexpr std::size_t kEnvelopeLimit = 65536;
inline constexpr std::size_t kSecondStageCut = 2048;
inline constexpr std::string_view kTruncatedMarker = "...[truncated for live transport]";

using Json = nlohmann::ordered_json;

// The encoding of `envelope`, or of its cut-down copy.
std::vector<std::uint8_t> prepare_acp_event_body_for_live(const kesh::Envelope& envelope);

// A tool's raw state JSON with "attachments" gone, its "output" emptied
// (when "input" names a non-empty "filePath") or cut, its "error" cut, and
// the whole capped; text that is not JSON is cut to 8192 characters.
std::string compact_tool_state_json(std::string_view text);

// Cuts the member `name` of `object` as described above; nothing when absent.
void truncate_field(Json& object, std::string_view name);

// Caps `value`'s compact JSON at 8192 bytes as described above.
void cap_json_value(Json& value);

// The first `max_chars` characters and the marker when `text` is longer;
// else `text`.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace keshd::runtime::acp_live_transport
