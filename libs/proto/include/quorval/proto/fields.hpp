#pragma once

// Field rules shared by every generated message: how a singular, optional,
// repeated, map or one-of field is merged from the wire, measured and
// written. Each generated message calls these from its merge_field,
// encoded_len and encode_raw.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quorval/proto/box.hpp"
#include "quorval/proto/codecs.hpp"
#include "quorval/proto/decode_error.hpp"
#include "quorval/proto/reader.hpp"
#include "quorval/proto/writer.hpp"

namespace quorval::proto {

// ---- scalars -------------------------------------------------------------

// A later occurrence replaces the earlier value.
template <class Codec>
Status merge_scalar(WireType wire_type, typename Codec::Value& value, Reader& in) {
  if (auto checked = check_wire_type(Codec::kWireType, wire_type); !checked) return checked;
  return Codec::read(in, value);
}

template <class Codec>
Status merge_optional_scalar(WireType wire_type, std::optional<typename Codec::Value>& value, Reader& in) {
  if (auto checked = check_wire_type(Codec::kWireType, wire_type); !checked) return checked;
  if (!value) value.emplace();
  return Codec::read(in, *value);
}

template <class Codec>
std::size_t scalar_field_len(std::uint32_t tag, const typename Codec::Value& value) {
  return key_len(tag) + Codec::len(value);
}

template <class Codec>
void write_scalar_field(Writer& out, std::uint32_t tag, const typename Codec::Value& value) {
  out.key(tag, Codec::kWireType);
  Codec::write(out, value);
}

// ---- repeated scalars ----------------------------------------------------

// Numeric lists are accepted packed (one length-delimited run of values) and
// unpacked (one occurrence per value); strings and bytes one per element.
template <class Codec>
Status merge_repeated_scalar(WireType wire_type, std::vector<typename Codec::Value>& values, Reader& in) {
  if constexpr (Codec::kPackable) {
    if (wire_type == WireType::LengthDelimited) {
      auto limit = in.read_limit();
      if (!limit) return std::unexpected(std::move(limit.error()));
      while (in.position() < *limit) {
        typename Codec::Value value{};
        if (auto read = Codec::read(in, value); !read) return read;
        values.push_back(value);
      }
      if (in.position() != *limit) return decode_failure("delimited length exceeded");
      return {};
    }
  }
  if (auto checked = check_wire_type(Codec::kWireType, wire_type); !checked) return checked;
  typename Codec::Value value{};
  if (auto read = Codec::read(in, value); !read) return read;
  values.push_back(std::move(value));
  return {};
}

// Numeric lists are written packed, and not at all when empty.
template <class Codec>
std::size_t packed_body_len(const std::vector<typename Codec::Value>& values) {
  std::size_t body = 0;
  for (const auto& value : values)
    body += Codec::len(value);
  return body;
}

template <class Codec>
std::size_t packed_field_len(std::uint32_t tag, const std::vector<typename Codec::Value>& values) {
  if (values.empty()) return 0;
  const std::size_t body = packed_body_len<Codec>(values);
  return key_len(tag) + varint_len(body) + body;
}

template <class Codec>
void write_packed_field(Writer& out, std::uint32_t tag, const std::vector<typename Codec::Value>& values) {
  if (values.empty()) return;
  out.key(tag, WireType::LengthDelimited);
  out.varint(packed_body_len<Codec>(values));
  for (const auto& value : values)
    Codec::write(out, value);
}

template <class Codec>
std::size_t repeated_field_len(std::uint32_t tag, const std::vector<typename Codec::Value>& values) {
  std::size_t len = key_len(tag) * values.size();
  for (const auto& value : values)
    len += Codec::len(value);
  return len;
}

template <class Codec>
void write_repeated_field(Writer& out, std::uint32_t tag, const std::vector<typename Codec::Value>& values) {
  for (const auto& value : values)
    write_scalar_field<Codec>(out, tag, value);
}

// ---- nested messages -----------------------------------------------------

// An absent message is first created empty, then the occurrence is merged
// into it, so repeated occurrences combine field by field.
template <class M>
Status merge_optional_message(WireType wire_type, std::optional<M>& field, Reader& in, int budget) {
  if (!field) field.emplace();
  return merge_message(wire_type, unbox(*field), in, budget);
}

template <class M>
Status merge_repeated_message(WireType wire_type, std::vector<M>& values, Reader& in, int budget) {
  if (auto checked = check_wire_type(WireType::LengthDelimited, wire_type); !checked) return checked;
  values.emplace_back();
  return merge_message(wire_type, unbox(values.back()), in, budget);
}

// A present message is written even when empty: its key and the length 0.
template <class M>
std::size_t message_field_len(std::uint32_t tag, const M& value) {
  return key_len(tag) + MessageCodec<M>::len(value);
}

template <class M>
void write_message_field(Writer& out, std::uint32_t tag, const M& value) {
  out.key(tag, WireType::LengthDelimited);
  MessageCodec<M>::write(out, value);
}

template <class M>
std::size_t repeated_message_len(std::uint32_t tag, const std::vector<M>& values) {
  std::size_t len = key_len(tag) * values.size();
  for (const auto& value : values)
    len += MessageCodec<M>::len(value);
  return len;
}

template <class M>
void write_repeated_message(Writer& out, std::uint32_t tag, const std::vector<M>& values) {
  for (const auto& value : values)
    write_message_field(out, tag, value);
}

// ---- maps ----------------------------------------------------------------

// A value codec for a map entry: a scalar codec, or MessageCodec for
// message values.
template <class Codec>
Status merge_map_value(WireType wire_type, typename Codec::Value& value, Reader& in, int budget) {
  if constexpr (requires { Codec::read(in, value); }) {
    return merge_scalar<Codec>(wire_type, value, in);
  } else {
    return merge_message(wire_type, unbox(value), in, budget);
  }
}

template <class Codec>
bool is_default_value(const typename Codec::Value& value) {
  if constexpr (requires { unbox(value).encoded_len(); }) {
    // A message with nothing to write has every field at its default.
    return unbox(value).encoded_len() == 0;
  } else {
    return value == typename Codec::Value{};
  }
}

// One entry: a nested message with the key at tag 1 and the value at tag 2,
// either of which may be missing (it then reads as its default). A later
// entry with the same key replaces the value.
template <class KeyCodec, class ValueCodec, class Map>
Status merge_map_entry(WireType wire_type, Map& map, Reader& in, int budget) {
  if (auto checked = check_wire_type(WireType::LengthDelimited, wire_type); !checked) return checked;
  if (budget == 0) return decode_failure("recursion limit reached");
  auto limit = in.read_limit();
  if (!limit) return std::unexpected(std::move(limit.error()));
  typename KeyCodec::Value key{};
  typename ValueCodec::Value value{};
  while (in.position() < *limit) {
    auto entry_key = in.read_key();
    if (!entry_key) return std::unexpected(std::move(entry_key.error()));
    Status merged;
    switch (entry_key->tag) {
      case 1:
        merged = merge_scalar<KeyCodec>(entry_key->wire_type, key, in);
        break;
      case 2:
        merged = merge_map_value<ValueCodec>(entry_key->wire_type, value, in, budget - 1);
        break;
      default:
        merged = skip_field(entry_key->wire_type, entry_key->tag, in, budget - 1);
        break;
    }
    if (!merged) return merged;
  }
  if (in.position() != *limit) return decode_failure("delimited length exceeded");
  map.insert_or_assign(std::move(key), std::move(value));
  return {};
}

// A key or value at its default is left out of the entry.
template <class KeyCodec, class ValueCodec, class K, class V>
std::size_t map_entry_body_len(const K& key, const V& value) {
  std::size_t body = 0;
  if (!is_default_value<KeyCodec>(key)) body += key_len(1) + KeyCodec::len(key);
  if (!is_default_value<ValueCodec>(value)) body += key_len(2) + ValueCodec::len(value);
  return body;
}

template <class KeyCodec, class ValueCodec, class Map>
std::size_t map_field_len(std::uint32_t tag, const Map& map) {
  std::size_t len = key_len(tag) * map.size();
  for (const auto& [key, value] : map) {
    const std::size_t body = map_entry_body_len<KeyCodec, ValueCodec>(key, value);
    len += varint_len(body) + body;
  }
  return len;
}

template <class KeyCodec, class ValueCodec, class Map>
void write_map_field(Writer& out, std::uint32_t tag, const Map& map) {
  for (const auto& [key, value] : map) {
    out.key(tag, WireType::LengthDelimited);
    out.varint(map_entry_body_len<KeyCodec, ValueCodec>(key, value));
    if (!is_default_value<KeyCodec>(key)) write_scalar_field<KeyCodec>(out, 1, key);
    if (!is_default_value<ValueCodec>(value)) {
      out.key(2, ValueCodec::kWireType);
      ValueCodec::write(out, value);
    }
  }
}

// ---- one-ofs -------------------------------------------------------------

// Each arm is a small struct with its tag, its name and the message `value`.
// Meeting the arm that is already set merges into it; meeting another arm
// (or none set) starts that arm afresh. So the last arm on the wire wins.
template <class Arm, class Variant>
Status merge_oneof_arm(WireType wire_type, std::optional<Variant>& oneof, Reader& in, int budget) {
  Arm* arm = oneof ? std::get_if<Arm>(&*oneof) : nullptr;
  if (arm == nullptr) arm = &std::get<Arm>(oneof.emplace(std::in_place_type<Arm>));
  return merge_message(wire_type, unbox(arm->value), in, budget);
}

// The set arm is written as a nested message at its tag, even when empty.
template <class Variant>
std::size_t oneof_len(const std::optional<Variant>& oneof) {
  if (!oneof) return 0;
  return std::visit([](const auto& arm) { return message_field_len(arm.kTag, arm.value); }, *oneof);
}

template <class Variant>
void write_oneof(Writer& out, const std::optional<Variant>& oneof) {
  if (!oneof) return;
  std::visit([&out](const auto& arm) { write_message_field(out, arm.kTag, arm.value); }, *oneof);
}

}  // namespace quorval::proto
