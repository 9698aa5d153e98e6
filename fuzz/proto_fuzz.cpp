// Arbitrary bytes as the three messages the daemon takes from the broker:
// each that decodes must survive the round trip of checks.hpp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)quorval_fuzz::check_round_trip<quorval::RpcRequest>(bytes);
  (void)quorval_fuzz::check_round_trip<kesh::Envelope>(bytes);
  (void)quorval_fuzz::check_round_trip<kesh::RuntimeCommandEnvelope>(bytes);
  return 0;
}
