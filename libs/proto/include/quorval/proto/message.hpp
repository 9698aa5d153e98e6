#pragma once

// Whole-message operations of every generated message, and the headers the
// generated code needs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorval/proto/box.hpp"
#include "quorval/proto/codecs.hpp"
#include "quorval/proto/debug_text.hpp"
#include "quorval/proto/decode_error.hpp"
#include "quorval/proto/encode_error.hpp"
#include "quorval/proto/fields.hpp"
#include "quorval/proto/reader.hpp"
#include "quorval/proto/writer.hpp"

namespace quorval::proto {

// Starts from the default value and merges fields until the input is used
// up. A failure yields only the error, never a partly decoded message.
template <class M>
std::expected<M, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
  M msg;
  Reader in(bytes);
  while (!in.at_end()) {
    auto key = in.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto merged = msg.merge_field(key->tag, key->wire_type, in, kRecursionLimit);
    if (!merged) return std::unexpected(std::move(merged.error()));
  }
  return msg;
}

// Room left in a growable buffer: a vector can grow until max_size().
inline std::size_t remaining_room(const std::vector<std::uint8_t>& buf) {
  return buf.max_size() - buf.size();
}

// Writes `required` bytes (the message's encoded length) at the end of `buf`.
template <class M>
void append_encoded(const M& msg, std::vector<std::uint8_t>& buf, std::size_t required) {
  const std::size_t start = buf.size();
  buf.resize(start + required);
  Writer out(buf.data() + start, buf.data() + buf.size());
  msg.encode_raw(out);
}

// Appends the message's fields to `buf`, or, when the buffer cannot grow by
// the encoded length, fails and writes nothing.
template <class M>
std::expected<void, EncodeError> encode_message(const M& msg, std::vector<std::uint8_t>& buf) {
  const std::size_t required = msg.encoded_len();
  if (auto room = check_room(required, remaining_room(buf)); !room) return room;
  append_encoded(msg, buf, required);
  return {};
}

// Encodes into a buffer allocated with exactly the encoded length as its
// capacity. That cannot run out of room; if it ever did, the process stops
// with `what` ("encode quorval::RpcResponse").
template <class M>
std::vector<std::uint8_t> encode_to_bytes(const M& msg, const char* what) {
  const std::size_t required = msg.encoded_len();
  std::vector<std::uint8_t> buf;
  buf.reserve(required);
  if (auto room = check_room(required, buf.capacity()); !room) invariant_broken(what, room.error());
  append_encoded(msg, buf, required);
  return buf;
}

}  // namespace quorval::proto
