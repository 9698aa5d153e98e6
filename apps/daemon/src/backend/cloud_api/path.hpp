#pragma once

// Values placed into a cloud request's path or query: every byte of the
// UTF-8 text other than the unreserved characters (ASCII letters, digits,
// "-", ".", "_", "~") becomes "%" and two upper-case hex digits, so plain
// identifiers are sent unchanged.
//
// The unreserved set keeps "." and "..", and a server resolves such a path
// segment against its neighbours: "/v1/sessions/.." names "/v1/", not a
// session. Every request the client sends is checked first: a target one of
// whose path segments (before "?" or "#", with its %XX escapes decoded) is
// "." or ".." is a Validation error, and nothing is sent, not even a token
// refresh.

#include <optional>
#include <string>
#include <string_view>

#include "backend/error.hpp"

namespace keshd::backend::cloud_api {

std::string percent_encode(std::string_view value);

// Whether one of the path segments of `target`, decoded, is exactly `segment`.
bool has_path_segment(std::string_view target, std::string_view segment);

// The error for a target holding a "." or ".." segment; nothing when it may be sent.
std::optional<BackendError> dot_segment_refusal(std::string_view target);

}  // namespace keshd::backend::cloud_api
