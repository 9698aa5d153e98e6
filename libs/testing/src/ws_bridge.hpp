#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// A WebSocket listener in front of a plain MQTT TCP listener, for brokers built
// without WebSocket support. It accepts upgrades on "/mqtt" and "/", answers
// the "mqtt" subprotocol, and relays binary frames to one TCP connection to
// the broker per client, both ways. A side that ends closes the other.
class WsBridge {
 public:
  static std::expected<WsBridge, FixtureError> start(std::uint16_t broker_port);

  WsBridge(WsBridge&&) noexcept;
  WsBridge& operator=(WsBridge&&) noexcept;
  ~WsBridge();

  std::uint16_t port() const;

 private:
  struct Impl;
  explicit WsBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::testing
