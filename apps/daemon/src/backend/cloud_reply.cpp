/*
 * Turns an HTTP status and raw body into a CloudReply, trying JSON first and falling back to plain
 * text.
 */
#include "backend/cloud_reply.hpp"

#include "quorval/types/text.hpp"

namespace keshd::backend {

CloudReply read_cloud_reply(std::uint16_t status, std::string_view body) {
  if (body.empty()) return CloudReply{status, nullptr};
  auto value = quorval::records::parse_json(body);
  if (value) return CloudReply{status, std::move(*value)};
  return CloudReply{status, quorval::types::text::lossy_utf8(body)};
}

}  // namespace keshd::backend
