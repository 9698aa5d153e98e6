#pragma once

// CloudReply: the answer of the Backend's pass-through request. Its own
// header because it holds a JSON value, which backend.hpp leaves out.

#include <cstdint>
#include <string_view>

#include "quorval/records/json_value.hpp"

namespace keshd::backend {

struct CloudReply {
  std::uint16_t status = 0;  // as received, 2xx or not
  quorval::records::JsonValue body;

  bool operator==(const CloudReply&) const = default;
};

// The reply to an answer with this status and body: null for an empty body,
// the body's JSON value when it is one JSON text (white space around it
// allowed), else the body as a JSON string, decoded as UTF-8 with every
// ill-formed sequence replaced by U+FFFD.
CloudReply read_cloud_reply(std::uint16_t status, std::string_view body);

}  // namespace keshd::backend
