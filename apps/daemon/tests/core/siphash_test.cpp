/*
 * Checks two SipHash variants, 2-4 and 1-3, against fixed 64-bit results, using a common key and
 * messages whose bytes count up from zero. The one-shot functions are compared with tables first.
 * The incremental Hasher is then held to the same answers, once with the input cut into pieces and
 * once through its integer write.
 */
#include "core/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace keshd::siphash {
namespace {

// The reference key 00 01 .. 0f and messages 00 01 .. (n - 1) of the
// SipHash paper's test vectors.
constexpr Key kReferenceKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Byte i has the value i, so the first byte is NUL and the text has to be built by length, not
// from a C string. Length 0 gives an empty message.
std::string reference_message(std::size_t length) {
  std::string message;
  for (std::size_t i = 0; i < length; ++i)
    message.push_back(static_cast<char>(i));
  return message;
}

// SipHash-2-4, all 64 reference vectors: they pin the round function and the
// padding of every tail length.
constexpr std::uint64_t kSip24Vectors[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

TEST(SipHash, TwoFourMatchesEveryReferenceVector) {
  for (std::size_t length = 0; length < 64; ++length)
    EXPECT_EQ(siphash24(kReferenceKey, reference_message(length)), kSip24Vectors[length]) << length;
}

// SipHash reads 8-byte words and puts the length in the top byte of the last one. Seven bytes
// therefore share a single word with the length, while eight fill a word and leave the length a
// word of its own.
TEST(SipHash, OneThreeMatchesTheReferenceVectorsAroundEveryWordBoundary) {
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(siphash13(kReferenceKey, reference_message(c.length)), c.expected) << c.length;
}

TEST(SipHash, OneThreeUnderTheZeroKey) {
  EXPECT_EQ(siphash13({}, ""), 0xd1fba762150c532cULL);
}

TEST(SipHash, HowTheBytesAreSplitDoesNotChangeTheResult) {
  const std::string message = reference_message(63);
  // Size 8 keeps to word boundaries; 3 crosses one in its third write (bytes 6 to 8); 13 is longer
  // than a word and ends with a short piece of 11, since substr stops at the end.
  for (std::size_t chunk : {1u, 3u, 7u, 8u, 13u}) {
    Hasher hasher(kReferenceKey, 1, 3);
    for (std::size_t at = 0; at < message.size(); at += chunk)
      hasher.write(std::string_view(message).substr(at, chunk));
    // The same value as length 63 in the 1-3 table above.
    EXPECT_EQ(hasher.finish(), 0x9d199062b7bbb3a8ULL) << chunk;
  }
}

TEST(SipHash, ALengthPrefixIsEightLittleEndianBytes) {
  Hasher prefixed({}, 1, 3);
  // Lowest byte first, this number is 00 01 .. 07, exactly the eight-byte reference message.
  prefixed.write_u64_le(0x0706050403020100ULL);
  EXPECT_EQ(prefixed.finish(), siphash13({}, reference_message(8)));
}

}  // namespace
}  // namespace keshd::siphash
