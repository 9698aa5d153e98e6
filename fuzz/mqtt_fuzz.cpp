// Arbitrary bytes through the MQTT packet decoder, as a stream: a decode may
// fail, but must not crash, read past its input or take more than the size
// limit; whatever decodes must encode to bytes that decode to the same
// packet, and the connection state must take it without crashing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec.hpp"
#include "state.hpp"

namespace {

namespace codec = quorval::mqtt::codec;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the size limit, so small limits are reached too.
  if (size == 0) return 0;
  const std::size_t max_packet = data[0] < 128 ? std::size_t{data[0]} + 2 : 4 * 1024 * 1024;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  quorval::mqtt::MqttState state(2, (data[0] & 1) != 0, 1024);
  while (!rest.empty()) {
    auto decoded = codec::decode(rest, max_packet);
    if (!decoded || !*decoded) break;
    auto& [packet, used] = **decoded;
    check(used > 0 && used <= rest.size() && used <= max_packet);

    std::string again;
    codec::encode(packet, again);
    if (auto* publish = std::get_if<quorval::mqtt::Publish>(&packet))
      check(codec::encoded_size(*publish) == again.size());
    auto round = codec::decode(again, again.size());
    check(round && *round && (*round)->second == again.size() && (*round)->first == packet);

    quorval::mqtt::MqttState::Output out;
    if (!state.handle_incoming(std::move(packet), out)) state.reset();
    rest.remove_prefix(used);
  }
  return 0;
}
