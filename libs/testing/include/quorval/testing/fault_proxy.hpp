#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// A loopback TCP relay in front of a server, for tests in which the network
// must fail on cue. It listens on 127.0.0.1 at a port of its own and relays
// each client to a fresh connection to 127.0.0.1:upstream, both ways.
//
//   Pass       relays bytes (the start mode).
//   Blackhole  accepts connections but lets no byte through in either
//              direction, on open connections too; new ones never reach the
//              server. Bytes are read and dropped, so no sender ever blocks.
//   Refuse     the listener is closed: new connections are refused, open ones
//              carry on as in Pass. Leaving Refuse listens on the same port.
//
// Every call takes effect before it returns.
class FaultProxy {
 public:
  enum class Mode : std::uint8_t { Pass, Blackhole, Refuse };

  static std::expected<FaultProxy, FixtureError> start(std::uint16_t upstream_port);

  FaultProxy(FaultProxy&&) noexcept;
  FaultProxy& operator=(FaultProxy&&) noexcept;
  ~FaultProxy();

  std::uint16_t port() const;

  // Fails only when leaving Refuse finds the port taken.
  std::expected<void, FixtureError> set_mode(Mode mode);
  // Aborts every open connection: the client gets a TCP reset, the server a
  // close.
  void reset_connections();
  // Where connections accepted from now on are relayed.
  void set_upstream(std::uint16_t port);
  // Connections accepted so far.
  std::size_t accepted() const;

 private:
  struct Impl;
  explicit FaultProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::testing
