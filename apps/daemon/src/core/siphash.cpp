/*
 * Computes SipHash over a stream: write packs bytes into 64-bit words and mixes each full word
 * into four state words. finish adds the leftover bytes and the length on copies of that state, so
 * writing can continue afterwards. The one-shot functions run the same steps with fixed round
 * counts.
 */
#include "core/siphash.hpp"

#include <bit>

namespace keshd::siphash {
namespace {

// Holds references, so sip_round changes the caller's words although it takes this by value.
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;
};

void sip_round(State s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

}  // namespace

Hasher::Hasher(Key key, int compression_rounds, int finalization_rounds)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

void Hasher::compress(std::uint64_t word) {
  v3_ ^= word;
  for (int i = 0; i < c_rounds_; ++i)
    sip_round({v0_, v1_, v2_, v3_});
  v0_ ^= word;
}

void Hasher::write(std::string_view bytes) {
  total_len_ += bytes.size();
  for (const char c : bytes) {
    // The unsigned char cast keeps a negative char from sign-extending over higher bytes: 0x80 as
    // third byte adds 0x800000.
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void Hasher::write_u64_le(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  write(std::string_view(bytes, sizeof bytes));
}

std::uint64_t Hasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes are left over, so the top byte is free for the length modulo 256: after 11
  // bytes it is 0x0b, above three leftover bytes.
  const std::uint64_t last = ((total_len_ & 0xff) << 56) | tail_;
  v3 ^= last;
  for (int i = 0; i < c_rounds_; ++i)
    sip_round({v0, v1, v2, v3});
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i)
    sip_round({v0, v1, v2, v3});
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(Key key, std::string_view bytes) {
  Hasher hasher(key, 1, 3);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t siphash24(Key key, std::string_view bytes) {
  Hasher hasher(key, 2, 4);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace keshd::siphash
