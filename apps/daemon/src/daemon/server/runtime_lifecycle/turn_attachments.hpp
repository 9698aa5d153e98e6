#pragma once

// Attaching a file that an agent sends to its chat while the chat's turn is
// still open: instead of a message of its own, the file rides on the reply
// of the running turn, which the chat core delivers when the turn ends.
//
// The file is read whole (regular files only, with the file library's size
// cap), named by the path's last component ("file" when that is not UTF-8),
// typed by its bytes and name, uploaded under
// "<team id>/<session id>/<uuid v4>-<safe object name>" and added to the
// session's open turn. A failed upload is logged and the local copy is
// attached without a download address. Failures, as text:
//   no path          "mcp-send: attach_to_running_turn requires a file — text-only sends go out immediately"
//   unreadable file  "read <path>: <system error>"
//   turn closed      "mcp-send: the turn finished before the file was attached — send it again"
// Success answers {"binding", "message_sent": false, "file_sent": true,
// "note": "attached to this turn's reply"}.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/gateway/channel_store.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

// A file attached to a turn's reply; its `bucket_path` is the download
// address, empty when the upload failed.
using SessionAttachment = quorval::gateway::channel_store::SessionAttachment;

// What the attach asks of the running channel manager and the chat core;
// the server plugs in the real ones.
struct TurnAttachmentChannels {
  // The team with which the chat channels were started.
  std::function<std::string()> team_id;
  // The chat store's upload: the download address, or an error text.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
      std::string storage_key, std::string bytes, std::string mime_type)>
      upload_attachment;
  // Adds the attachment to the session's open turn; false when none is open.
  std::function<bool(std::string_view session_id, SessionAttachment attachment)> attach;
  // The MIME type of a file from its bytes and name.
  std::function<std::string(std::string_view bytes, std::string_view file_name)> resolve_mime;
};

// `channels` must outlive the call.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> attach_to_running_turn(
    const TurnAttachmentChannels& channels, std::string session_id, std::optional<std::string> file_path,
    std::string binding);

}  // namespace keshd::daemon::server::runtime_lifecycle
