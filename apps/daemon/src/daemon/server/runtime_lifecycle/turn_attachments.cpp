/*
 * Puts a file on the reply of a turn that is still running. The file is read, named and typed
 * first, then uploaded, and only then offered to the session's open turn. A missing path, a failed
 * read and a closed turn end the call with an error text, whereas a failed upload merely leaves
 * the download address empty.
 */
#include "daemon/server/runtime_lifecycle/turn_attachments.hpp"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/types/text.hpp"
#include "runtime/attachments/attachment_filename.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutine below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_lifecycle";

// "/tmp/a.txt" gives "a.txt", while "/tmp/out/" has an empty last component and gives "file".
std::string attachment_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !quorval::types::text::is_valid_utf8(name))
    return "file";
  return name;
}

std::string new_uuid_v4() {
  // One generator per thread avoids both sharing it between threads, which would need a lock, and
  // seeding a new one for each file.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> attach_to_running_turn(
    const TurnAttachmentChannels& channels, std::string session_id, std::optional<std::string> file_path,
    std::string binding) {
  using Failure = std::unexpected<std::string>;
  if (!file_path)
    co_return Failure(
        "mcp-send: attach_to_running_turn requires a file — text-only sends go out immediately");

  auto bytes = quorval::fileio::read_file(*file_path);
  if (!bytes) co_return Failure(fmt::format("read {}: {}", *file_path, os_error_text(bytes.error().code)));

  const std::string file_name = attachment_file_name(*file_path);
  // Has to come before the upload, which moves the bytes away.
  const std::string mime_type = channels.resolve_mime(*bytes, file_name);
  // The fresh UUID keeps two files of the same name in one session apart. Only the key uses the
  // safe form of the name; the attachment keeps the plain one.
  std::string storage_key = fmt::format("{}/{}/{}-{}", channels.team_id(), session_id, new_uuid_v4(),
                                        runtime::attachments::safe_object_name(file_name));

  std::string download_url;
  auto uploaded = co_await channels.upload_attachment(std::move(storage_key), std::move(*bytes), mime_type);
  if (uploaded)
    download_url = std::move(*uploaded);
  else
    log::warn(kLogTarget, "mcp-send: upload failed; attaching local copy only",
              {{"session_id", session_id}, {"filename", file_name}, {"error", uploaded.error()}});

  SessionAttachment attachment{.filename = file_name,
                               .mime = mime_type,
                               .bucket_path = std::move(download_url),
                               .local_path = *file_path};
  // The turn can end while the upload is awaited, so only this call settles whether it is still
  // open.
  if (!channels.attach(session_id, std::move(attachment)))
    co_return Failure("mcp-send: the turn finished before the file was attached — send it again");

  // The ordered JSON type keeps the keys in the order in which they are set here.
  nlohmann::ordered_json reply;
  reply["binding"] = binding;
  reply["message_sent"] = false;
  reply["file_sent"] = true;
  reply["note"] = "attached to this turn's reply";
  co_return reply;
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
