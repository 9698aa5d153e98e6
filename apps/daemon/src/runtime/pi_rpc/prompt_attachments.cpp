/*
 * Resolves references strictly one at a time, so the result holds one entry per reference in the
 * same order. Inline data URLs are settled in the loop itself; the others go through fetch_entry,
 * which branches on the file extension: image bytes stay in memory and may pass through the worker
 * thread, while other content is written to disk and handed on by path. Fetch and storage failures
 * travel up as text in a std::expected, and the loop turns them into links, so one such failure
 * does not stop the references after it.
 */
#include "runtime/pi_rpc/prompt_attachments.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "runtime/attachments/fetch.hpp"
#include "runtime/attachments/image_recompress.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace att = runtime::attachments;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// As a function-local static, the pool starts with the first image that needs it. Its single
// thread makes recompressions queue one behind another, whichever session they belong to.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// With both members empty the compressor ran but offered nothing, so the original is kept without
// a warning.
struct Recompressed {
  std::optional<std::string> smaller;
  std::string failure;
};

// The decoding itself, spawned on the worker thread. (Posting the caller to
// the pool's executor would not do: a coroutine resumes on its own executor,
// so the work would stay on the io thread.)
asio::awaitable<Recompressed> recompress_job(const std::string& body) {
  Recompressed out;
  // A std::exception becomes text here, so the awaiting caller gets an ordinary result and can
  // still send the original bytes.
  try {
    out.smaller = att::compress_image_for_prompt(body, body.size());
  } catch (const std::exception& error) {
    out.failure = error.what();
  }
  co_return out;
}

// The image, recompressed on the worker thread when that shrinks it.
asio::awaitable<std::pair<std::string, std::string>> maybe_recompress(std::string body, std::string mime) {
  // The comparison lets the limit itself through: 524288 bytes pass unchanged, 524289 go to the
  // worker.
  if (body.size() <= kImageRecompressThreshold || mime == "image/gif") co_return std::pair{body, mime};
  // recompress_job takes the body by reference; that works because `body` lives in this
  // coroutine's frame, which stays suspended here until the job has finished.
  Recompressed done =
      co_await asio::co_spawn(blocking_pool().get_executor(), recompress_job(body), asio::use_awaitable);
  if (!done.failure.empty())
    log::warn(kLogTarget, fmt::format("attachment image compression task failed: {}", done.failure));
  // The type has to change together with the bytes: a PNG that was recompressed must be labelled
  // image/jpeg, while the fallback below keeps the original pair.
  if (done.smaller) co_return std::pair{std::move(*done.smaller), std::string("image/jpeg")};
  co_return std::pair{body, mime};
}

// A regular file of 1 byte up to the limit, not reached through a link.
bool usable_cached_copy(const fs::path& path) {
  // lstat describes a link itself, not its target, so a symbolic link at this path fails S_ISREG
  // and counts as a missing copy.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The lower bound is tested before the cast, so a negative st_size cannot turn into a huge
  // unsigned number. An empty file counts as no copy and is downloaded again.
  return info.st_size >= 1 && static_cast<std::uint64_t>(info.st_size) <= att::kAttachmentSizeLimit;
}

asio::awaitable<std::expected<att::ResolvedEntry, std::string>> fetch_entry(
    const std::optional<Layout>& layout, const att::FetchPolicy& policy, const std::string& session_id,
    const std::string& reference) {
  const att::PathAndExt split = att::path_and_ext(reference);
  const std::string file_name = att::filename_from_path(split.path);
  // The type is derived from the extension in the reference, not from the downloaded content; only
  // recompression replaces it.
  const std::string mime(att::mime_from_ext(split.extension));
  if (att::is_image_extension(split.extension)) {
    std::expected<std::string, att::FetchError> body = co_await att::fetch_attachment(reference, policy);
    if (!body) co_return std::unexpected(body.error().message);
    auto [bytes, final_mime] = co_await maybe_recompress(std::move(*body), mime);
    co_return att::ResolvedImage{final_mime, att::format_data_url(final_mime, bytes)};
  }
  // Tested after the image branch because images need no disk: they resolve even without a layout.
  if (!layout) co_return std::unexpected(std::string("no attachment cache"));
  const fs::path cached = att::local_cache_path(*layout, session_id, reference, file_name);
  if (!usable_cached_copy(cached)) {
    std::expected<std::string, att::FetchError> body = co_await att::fetch_attachment(reference, policy);
    if (!body) co_return std::unexpected(body.error().message);
    std::error_code error;
    // A directory that already exists is no error for create_directories, so only a real failure
    // leads to the link fallback.
    fs::create_directories(att::attachment_cache_dir(*layout, session_id), error);
    if (error) co_return std::unexpected(error.message());
    if (auto written = quorval::fileio::replace_file(cached, *body); !written)
      co_return std::unexpected(written.error().message());
  }
  co_return att::ResolvedLocalFile{reference, cached, file_name, mime};
}

}  // namespace

asio::awaitable<std::vector<att::ResolvedEntry>> resolve_prompt_attachments(
    std::optional<Layout> layout, std::optional<std::string> cloud_base_url, std::string session_id,
    std::vector<std::string> references) {
  // One policy serves every fetch of this call; it lives in this frame, so the reference handed to
  // fetch_entry stays valid across the suspension.
  const att::FetchPolicy policy{.cloud_base_url = std::move(cloud_base_url)};
  std::vector<att::ResolvedEntry> entries;
  entries.reserve(references.size());
  for (const std::string& reference : references) {
    if (reference.starts_with("data:")) {
      entries.emplace_back(att::ResolvedImage{att::data_url_mime(reference), reference});
      continue;
    }
    std::expected<att::ResolvedEntry, std::string> entry =
        co_await fetch_entry(layout, policy, session_id, reference);
    if (entry) {
      entries.push_back(std::move(*entry));
      continue;
    }
    log::warn(kLogTarget, "attachment fetch failed; using remote link fallback",
              {{"url", reference}, {"err", entry.error()}});
    // The reference is split again because a failed fetch_entry returns nothing but its error
    // text.
    const att::PathAndExt split = att::path_and_ext(reference);
    entries.emplace_back(att::ResolvedRemoteLink{reference, reference, att::filename_from_path(split.path),
                                                 std::string(att::mime_from_ext(split.extension))});
  }
  co_return entries;
}

}  // namespace keshd::runtime::pi_rpc
