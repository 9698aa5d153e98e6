#pragma once

// Resolving a prompt's attachment references, one after the other in order,
// into what the host receives:
//   - "data:..."          an inline image, passed as it is;
//   - an image extension  downloaded (the guarded fetch), recompressed to
//                         JPEG on a worker thread when over 512 KiB and not
//                         a GIF, and sent inline as a data URL;
//   - anything else       cached as a file under the session's attachment
//                         cache (a regular cached copy of 1 byte to 20 MiB
//                         is reused without a download), read by path.
// A reference that cannot be fetched or stored becomes a remote link
// (warning "attachment fetch failed; using remote link fallback"). Without
// a home layout there is no cache, so files are passed as links.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "runtime/attachments/prompt_attachments.hpp"

namespace keshd::runtime::pi_rpc {

// Images over this many bytes (not GIFs) are recompressed before sending.
inline constexpr std::size_t kImageRecompressThreshold = 524288;

boost::asio::awaitable<std::vector<attachments::ResolvedEntry>> resolve_prompt_attachments(
    std::optional<Layout> layout, std::optional<std::string> cloud_base_url, std::string session_id,
    std::vector<std::string> references);

}  // namespace keshd::runtime::pi_rpc
