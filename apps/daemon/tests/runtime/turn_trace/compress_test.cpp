/*
 * Checks that compress_trace yields a gzip stream which unpacks to the same text, and that the
 * size and digest it reports describe the compressed bytes. gunzip, the test helper, does the
 * unpacking independently of the code under test.
 */
#include "runtime/turn_trace/compress.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/turn_trace/digest.hpp"
#include "runtime/turn_trace/gunzip.hpp"

namespace keshd::runtime::turn_trace {
namespace {

using testing::gunzip;

TEST(CompressTrace, TheBlobIsAGzipStreamOfTheTextWithItsDigestAndSize) {
  std::string text;
  for (int i = 1; i <= 5000; ++i)
    text += R"({"turn_seq":)" + std::to_string(i) +
            R"(,"type":"reply","ts_ms":1000,"text":"héllo…"})"
            "\n";
  auto blob = compress_trace(text);
  ASSERT_TRUE(blob) << blob.error();
  ASSERT_TRUE(blob->body);
  const std::string& body = *blob->body;
  // Ten bytes is the length of a fixed gzip header, so the reads of the first three bytes below
  // stay in range.
  ASSERT_GE(body.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
  EXPECT_EQ(body[2], 8) << "deflate";
  EXPECT_LT(body.size(), text.size() / 4);
  EXPECT_EQ(gunzip(body), text);
  EXPECT_EQ(blob->size, body.size());
  EXPECT_EQ(blob->sha256, sha256_hex(body));
}

TEST(CompressTrace, AnEmptyTextIsAnEmptyGzipStream) {
  auto blob = compress_trace("");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(gunzip(*blob->body), "");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is passed explicitly, as the string would otherwise end at its leading NUL byte.
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

}  // namespace
}  // namespace keshd::runtime::turn_trace
