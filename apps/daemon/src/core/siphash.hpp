#pragma once

// SipHash (Aumasson and Bernstein) with a 128-bit key and a 64-bit result,
// written here because no packaged library offers the 1-3 variant with a
// streaming interface. SipHash-1-3 keys caches by configuration content; it
// is not used where an adversary chooses the input to forge a match.
//
// Streaming: the result depends only on the bytes written, not on how they
// were split between calls.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keshd::siphash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

class Hasher {
 public:
  // compression_rounds/finalization_rounds: 1 and 3 for SipHash-1-3, 2 and
  // 4 for SipHash-2-4.
  Hasher(Key key, int compression_rounds, int finalization_rounds);

  void write(std::string_view bytes);
  // Eight bytes, little-endian: how a length prefix enters the stream.
  void write_u64_le(std::uint64_t value);
  // The hash of everything written so far; the hasher may keep going.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  int c_rounds_;
  int d_rounds_;
  std::uint64_t tail_ = 0;    // the bytes of an unfinished word, low byte first
  std::size_t tail_len_ = 0;  // how many of them (0 to 7)
  std::uint64_t total_len_ = 0;
};

std::uint64_t siphash13(Key key, std::string_view bytes);
std::uint64_t siphash24(Key key, std::string_view bytes);

}  // namespace keshd::siphash
