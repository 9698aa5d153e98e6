#pragma once

// The checks an explicit chat send runs before anything goes out: the
// attached file of a request and whether a send target is usable.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_manager.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::channels {

// 32 MiB, and the length of its standard base64 text.
inline constexpr std::size_t kMaxMediaBytes = 33554432;
inline constexpr std::size_t kMaxMediaBase64Chars = 44739244;

// None when `media_base64` is absent, not a string or empty; else the bytes
// with the name (`media_filename` when it is a string that is not blank,
// else "file"). Errors: "channel-send: media_base64 is {} bytes, over the
// {}-byte limit", "channel-send: invalid media_base64: {}".
std::expected<std::optional<keshd::channels::OutboundFile>, std::string> decode_channel_send_media(
    const quorval::records::JsonValue& request);

// None for a usable target; else "empty target", "malformed bot selector",
// "missing 'user:'/'chat:' prefix", "unknown target kind", "empty id" or
// "unresolved 'current' placeholder". The target is trimmed first.
std::optional<std::string_view> placeholder_target_reason(std::string_view target);

}  // namespace keshd::daemon::server::channels
