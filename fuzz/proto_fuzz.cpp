// Arbitrary bytes as the three messages the daemon takes from the broker:
// whatever decodes must encode to exactly its encoded length and decode
// again to an equal value, and encoding that value again gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "proto_fuzz: %s\n", what);
  std::abort();
}

template <class M>
void check_round_trip(std::span<const std::uint8_t> bytes) {
  auto decoded = M::decode(bytes);
  if (!decoded) {
    (void)decoded.error().to_string();
    return;
  }
  (void)decoded->debug_text();
  std::vector<std::uint8_t> encoded;
  if (!decoded->encode(encoded)) fail("encode refused a decoded message");
  if (encoded.size() != decoded->encoded_len()) fail("encoded length differs from the bytes written");
  auto again = M::decode(encoded);
  if (!again) fail("our own encoding does not decode");
  if (!(*again == *decoded)) fail("decode(encode(x)) differs from x");
  std::vector<std::uint8_t> reencoded;
  if (!again->encode(reencoded) || reencoded != encoded) fail("encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_round_trip<quorval::RpcRequest>(bytes);
  check_round_trip<kesh::Envelope>(bytes);
  check_round_trip<kesh::RuntimeCommandEnvelope>(bytes);
  return 0;
}
