#pragma once

// protoc's own encoder and decoder as a reference: `protoc --encode` turns
// text format into bytes, `protoc --decode` turns bytes into text format.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/testing/subprocess.hpp"
#include "wire_bytes.hpp"

namespace quorval::proto::testing {

struct Schema {
  std::string root;  // --proto_path
  std::string file;  // relative to root
};

inline const Schema kTestSchema{QUORVAL_PROTO_TEST_SCHEMA_DIR, "wiretest/conventions.proto"};
inline Schema package_schema(const std::string& file) {
  return Schema{QUORVAL_PROTO_SCHEMA_DIR, file};
}

// Bytes protoc writes for the text-format message `text` of `type`.
inline Bytes protoc_encode(const Schema& schema, const std::string& type, const std::string& text_format) {
  quorval::testing::RunOptions options;
  options.stdin_text = text_format;
  const auto result = quorval::testing::run(
      {QUORVAL_PROTOC, "--encode=" + type, "--proto_path=" + schema.root, schema.file}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return Bytes(result.out.begin(), result.out.end());
}

// protoc's text form of `bytes` read as `type`.
inline std::string protoc_decode(const Schema& schema, const std::string& type, const Bytes& bytes) {
  quorval::testing::RunOptions options;
  options.stdin_text.assign(bytes.begin(), bytes.end());
  const auto result = quorval::testing::run(
      {QUORVAL_PROTOC, "--decode=" + type, "--proto_path=" + schema.root, schema.file}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// protoc's text form of any protobuf bytes, without a schema.
inline std::string protoc_decode_raw(const Bytes& bytes) {
  quorval::testing::RunOptions options;
  options.stdin_text.assign(bytes.begin(), bytes.end());
  const auto result = quorval::testing::run({QUORVAL_PROTOC, "--decode_raw"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Checks a value against protoc both ways: protoc's encoding of `text_format`
// decodes under ours to `value`, and our encoding of `value` reads under
// protoc as the same text as protoc's own. With `same_bytes`, the two
// encodings must also be identical (not so for maps, whose entry order
// protoc does not fix).
template <class M>
void expect_agrees_with_protoc(const Schema& schema, const std::string& type, const std::string& text_format,
                               const M& value, bool same_bytes = true) {
  const Bytes theirs = protoc_encode(schema, type, text_format);
  auto decoded = M::decode(theirs);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, value) << "ours: " << decoded->debug_text() << "\nexpected: " << value.debug_text();

  Bytes ours;
  ASSERT_TRUE(value.encode(ours).has_value());
  EXPECT_EQ(ours.size(), value.encoded_len());
  EXPECT_EQ(protoc_decode(schema, type, ours), protoc_decode(schema, type, theirs));
  if (same_bytes) {
    EXPECT_EQ(to_hex(ours), to_hex(theirs));
  }
}

}  // namespace quorval::proto::testing
