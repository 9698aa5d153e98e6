#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// `count` distinct loopback ports that were free a moment ago: each bound to
// port 0 and read back, all held until the last is picked, then closed.
// Another process may still take one first, so callers retry on a clash.
std::expected<std::vector<std::uint16_t>, FixtureError> pick_free_ports(std::size_t count);

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool accepts_connections(std::uint16_t port);

}  // namespace quorval::testing
