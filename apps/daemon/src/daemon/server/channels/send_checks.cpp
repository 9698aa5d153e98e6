/*
 * Checks the two inputs of an explicit chat send before use: the base64 attachment in the request
 * and the text naming the target. Both work on views into the caller's data and copy only what
 * they hand back. The first tells "no file" (an empty optional) from "bad file" (an error); the
 * second returns a reason only when the target is unusable.
 */
#include "daemon/server/channels/send_checks.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdint>

#include "core/text.hpp"
#include "quorval/runtime_env/codec.hpp"

namespace keshd::daemon::server::channels {
namespace {

// The view points into the request's own string, so it is valid only while the request lives
// unchanged. A missing key, a value of another type and an empty string all look the same to the
// caller.
std::string_view string_member(const quorval::records::JsonValue& request, const char* key) {
  if (!request.is_object()) return {};
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

std::expected<std::optional<keshd::channels::OutboundFile>, std::string> decode_channel_send_media(
    const quorval::records::JsonValue& request) {
  const std::string_view encoded = string_member(request, "media_base64");
  if (encoded.empty()) return std::nullopt;
  // The length is tested before decoding, so an oversized text is refused without allocating its
  // bytes.
  if (encoded.size() > kMaxMediaBase64Chars)
    return std::unexpected(fmt::format("channel-send: media_base64 is {} bytes, over the {}-byte limit",
                                       encoded.size(), kMaxMediaBytes));
  auto bytes = quorval::runtime_env::codec::decode_base64(encoded);
  if (!bytes) return std::unexpected(fmt::format("channel-send: invalid media_base64: {}", bytes.error()));
  const std::string_view name = string_member(request, "media_filename");
  return keshd::channels::OutboundFile{
      .bytes = std::move(*bytes), .name = text::is_blank(name) ? std::string("file") : std::string(name)};
}

std::optional<std::string_view> placeholder_target_reason(std::string_view target) {
  std::string_view rest = text::trim(target);
  if (rest.empty()) return "empty target";
  // "bot:abc/user:42" gives the selector text "abc/user:42" with the slash at 3, leaving "user:42"
  // for the checks below. Only the first slash splits, and both sides of it must be non-empty.
  if (rest.starts_with("bot:")) {
    const std::string_view selector = rest.substr(4);
    const std::size_t slash = selector.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == selector.size())
      return "malformed bot selector";
    rest = selector.substr(slash + 1);
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "missing 'user:'/'chat:' prefix";
  const std::string_view kind = rest.substr(0, colon);
  if (kind != "user" && kind != "chat") return "unknown target kind";
  const std::string_view id = text::trim(rest.substr(colon + 1));
  if (id.empty()) return "empty id";
  if (equals_ignoring_ascii_case(id, "current")) return "unresolved 'current' placeholder";
  return std::nullopt;
}

}  // namespace keshd::daemon::server::channels
