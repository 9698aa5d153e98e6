/*
 * Seals text with encrypt_blob, opens it with decrypt_blob, and checks the exact errors for wrong
 * keys, altered bytes and malformed input. encrypt_blob yields version 1 here, so version 2 blobs
 * are made by swapping the header of a version 1 blob, with a payload that raw_deflate has
 * compressed where needed. The last tests pin when a payload is inflated and how large it may
 * grow.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "config/crypto_blob.hpp"

namespace keshd::config::crypto_blob {
namespace {

// AES-GCM gets 32-byte keys here; the second differs so that opening with the wrong key can be
// tried.
const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');

std::string starts(const std::string& text, std::size_t n) {
  return text.substr(0, n);
}

// A version-2 blob made from a version-1 blob of the same payload.
std::string as_v2(const std::string& v1, unsigned char flags) {
  // Drops the 5 header bytes, four of magic and one of version, and puts 6 in their place, the
  // last being the flags. The sealed bytes are carried over as they are and still open with the
  // same key.
  return "KSHC" + std::string(1, '\x02') + std::string(1, static_cast<char>(flags)) + v1.substr(5);
}

std::string raw_deflate(const std::string& text) {
  // Negative window bits make zlib emit a bare DEFLATE stream without its header and checksum.
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound leaves room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(compressBound(static_cast<uLong>(text.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(CryptoBlob, SealsAndOpensVersionOne) {
  for (const std::string& plaintext : {std::string(), std::string("{\"a\":1}"), std::string(100000, 'x')}) {
    auto blob = encrypt_blob(plaintext, kKey);
    ASSERT_TRUE(blob);
    // The overhead is a 5-byte header, a 12-byte nonce and a 16-byte tag. An empty text gives 33
    // bytes, and the 7 bytes of `{"a":1}` give 40.
    EXPECT_EQ(blob->size(), plaintext.size() + 33);
    EXPECT_EQ(starts(*blob, 5), std::string("KSHC\x01"));
    EXPECT_EQ(decrypt_blob(*blob, kKey), plaintext);
  }
}

TEST(CryptoBlob, EverySealHasAFreshNonce) {
  auto a = encrypt_blob("same", kKey);
  auto b = encrypt_blob("same", kKey);
  // Equal text under an equal key must still give different blobs, since reusing a nonce breaks
  // AES-GCM.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_blob(*a, kKey), "same");
  EXPECT_EQ(decrypt_blob(*b, kKey), "same");
}

TEST(CryptoBlob, WrongKeyOrAnyAlteredByteFailsToOpen) {
  const std::string blob = *encrypt_blob("secret text", kKey);
  const std::string prefix = "crypto: AES-GCM decrypt failed: ";
  EXPECT_EQ(starts(decrypt_blob(blob, kOtherKey).error(), prefix.size()), prefix);
  // Starts behind the header, whose bytes fail with errors of their own. Flipping one bit in the
  // nonce, the ciphertext or the tag has to fail in the cipher.
  for (std::size_t i = 5; i < blob.size(); ++i) {
    std::string altered = blob;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    auto opened = decrypt_blob(altered, kKey);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(starts(opened.error(), prefix.size()), prefix);
  }
}

TEST(CryptoBlob, MalformedBlobsAreNamed) {
  struct Case {
    std::string blob;
    std::string error;
  };
  // The short cases sit below the minimum for their version: 5 + 12 = 17 bytes for version 1, and
  // 18 for version 2 because of its flags byte. The magic is reported as decimal byte values, so
  // `PK` shows as 80, 75.
  const Case cases[] = {
      {"KSHC", "crypto: blob too short: 4 bytes"},
      {std::string("PK\x03\x04") + " zip archive",
       "crypto: invalid magic: expected KSHC, got [80, 75, 3, 4]"},
      {"KSHC\x01short", "crypto: v1 blob too short: 10 bytes"},
      {"KSHC\x02" + std::string(12, 'n'), "crypto: v2 blob too short: 17 bytes"},
      {"KSHC\x03" + std::string(40, 'n'), "crypto: unsupported version: expected 1 or 2, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(decrypt_blob(c.blob, kKey).error(), c.error);
  }
  // Exactly 17 bytes of version 1 pass the length check and fail in the cipher.
  const std::string seventeen = "KSHC\x01" + std::string(12, 'n');
  EXPECT_EQ(starts(decrypt_blob(seventeen, kKey).error(), 32), "crypto: AES-GCM decrypt failed: ");
}

TEST(CryptoBlob, VersionTwoIsInflatedOnlyWhenFlagBitZeroIsSet) {
  const std::string text = "knowledge note, knowledge note, knowledge note";
  const std::string plain_v1 = *encrypt_blob(text, kKey);
  EXPECT_EQ(decrypt_blob(as_v2(plain_v1, 0), kKey), text);
  // 254 has all bits set but bit 0, so the payload is taken as it is; 255 further down adds bit 0
  // and is inflated. The other bits make no difference.
  EXPECT_EQ(decrypt_blob(as_v2(plain_v1, 254), kKey), text);

  const std::string packed_v1 = *encrypt_blob(raw_deflate(text), kKey);
  EXPECT_EQ(decrypt_blob(as_v2(packed_v1, 1), kKey), text);
  EXPECT_EQ(decrypt_blob(as_v2(packed_v1, 255), kKey), text);

  // Bit 0 set on a payload that is no DEFLATE stream.
  EXPECT_EQ(starts(decrypt_blob(as_v2(plain_v1, 1), kKey).error(), 24), "crypto: inflate failed: ");
}

// A small blob may not make its reader allocate without bound: the payload
// inflates up to the cap and fails one byte past it.
TEST(CryptoBlob, VersionTwoInflatesUpToTheCapOnly) {
  // 16 MiB of one letter packs into less than 64 KiB, which is what makes a small blob expensive
  // to open.
  const std::string at_cap(kMaxInflatedBytes, 'z');
  const std::string sealed = as_v2(*encrypt_blob(raw_deflate(at_cap), kKey), 1);
  ASSERT_LT(sealed.size(), 64u * 1024);
  EXPECT_EQ(decrypt_blob(sealed, kKey), at_cap);

  const std::string past_cap = as_v2(*encrypt_blob(raw_deflate(at_cap + "z"), kKey), 1);
  EXPECT_EQ(decrypt_blob(past_cap, kKey).error(),
            "crypto: inflate failed: inflated size exceeds 16777216 bytes");
  // The same limit in small: six bytes against a cap of five fail, and exactly five pass.
  EXPECT_EQ(inflate(raw_deflate("abcdef"), 5).error(),
            "crypto: inflate failed: inflated size exceeds 5 bytes");
  EXPECT_EQ(inflate(raw_deflate("abcde"), 5), "abcde");
}

}  // namespace
}  // namespace keshd::config::crypto_blob
