#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorval::transport {

// One publication received from the broker, handed from the MQTT client to
// its consumer. A plain value: copying it copies topic and payload in full.
struct IncomingFrame {
  std::string topic;                  // exactly as received
  std::vector<std::uint8_t> payload;  // protobuf bytes on daemon topics
  bool retained = false;              // the publication's retain flag

  bool operator==(const IncomingFrame&) const = default;
};

}  // namespace quorval::transport
