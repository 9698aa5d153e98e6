#pragma once

// The toolchain's exact versions, compiled in from pi.lock.json: the
// Node.js release, the coding agent pi and the MCP SDK.

#include <optional>
#include <string>
#include <string_view>

#include "quorval/records/describe.hpp"

namespace keshd::toolchain {

struct PiLock {
  std::string node;
  std::string version;
  std::string mcp_sdk_version;

  static constexpr auto describe() {
    using R = PiLock;
    namespace r = quorval::records;
    return r::record("PiLock", r::field("node", &R::node).or_default(), r::field("version", &R::version),
                     r::field("mcpSdkVersion", &R::mcp_sdk_version).or_default());
  }
};

// The compiled-in pi.lock.json, byte for byte.
extern const std::string_view kPiLockJson;

// A lock text read as a PiLock; nothing when it does not parse.
std::optional<PiLock> parse_lock(std::string_view text);
// The compiled-in lock.
std::optional<PiLock> lock();

// The pins, trimmed and without leading "v"; empty when the lock does not parse.
std::string required_version();
std::string required_node_version();
std::string required_mcp_sdk_version();

}  // namespace keshd::toolchain
