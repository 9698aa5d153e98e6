#pragma once

// Files an agent shares with its session. The agent's session_attach_file
// tool posts the file to the session-attach route, which stores it under
// safe_object_name(...) (attachment_filename.hpp) and answers a
// SessionAttachOk; when the tool's
// result comes back in the agent's events, parse_session_attach_tool_result
// tells whether it is such an answer. Neither parser ever fails: anything
// that is not a successful attach answer gives nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/records/describe.hpp"
#include "runtime/attachments/attachment_record.hpp"

namespace kesh {
struct AcpToolResult;
}  // namespace kesh

namespace keshd::runtime::attachments {

// The route's success answer, keys in this order.
struct SessionAttachOk {
  bool ok = true;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string storage_path;
  std::string url;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = SessionAttachOk;
    return r::record("SessionAttachOk", r::field("ok", &R::ok), r::field("fileName", &R::file_name),
                     r::field("mimeType", &R::mime_type), r::field("size", &R::size),
                     r::field("storagePath", &R::storage_path), r::field("url", &R::url));
  }
};

// An answer object with `ok` true and a file name: camelCase keys first,
// snake_case only when the camelCase key is absent. The MIME type defaults to
// application/octet-stream; the storage path falls back to the URL, and one
// of the two must be a non-empty string.
std::optional<AttachmentRecord> parse_session_attach_json(std::string_view text);

// Only a successful call of the tool "session_attach_file": its output text,
// then its raw output when not empty, then its text content items, in order;
// the first answer found.
std::optional<AttachmentRecord> parse_session_attach_tool_result(std::string_view tool_name,
                                                                 const kesh::AcpToolResult& result);

}  // namespace keshd::runtime::attachments
