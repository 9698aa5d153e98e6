#pragma once

// The real coding-agent toolchain for tests that run it: Node.js, the agent
// package and the MCP SDK at the versions keshd pins, installed once per
// machine by scripts/pi-toolchain into a cache and reused by every test.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorval/testing/subprocess.hpp"

namespace keshd::testing {

struct PiToolchain {
  std::filesystem::path root;

  std::filesystem::path node() const { return root / "node" / "bin" / "node"; }
  std::filesystem::path node_modules() const { return root / "pi" / "node_modules"; }
  // The agent package root (what `[agents.pi].package_root` names).
  std::filesystem::path package_root() const {
    return node_modules() / "@earendil-works" / "pi-coding-agent";
  }
};

// Installs (first caller on the machine) or finds the toolchain. A failure
// is the test's failure: the message says why, and the toolchain is empty.
inline PiToolchain pi_toolchain(std::string* failure = nullptr) {
  static const auto installed = [] {
    const auto script = std::filesystem::path(QUORVAL_SOURCE_DIR) / "scripts" / "pi-toolchain";
    quorval::testing::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    auto result = quorval::testing::run({script.string()}, options);
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return std::pair{result.exit_code == 0 ? std::filesystem::path(out) : std::filesystem::path(),
                     result.exit_code == 0 ? std::string() : "scripts/pi-toolchain failed: " + result.err};
  }();
  if (failure) *failure = installed.second;
  return PiToolchain{installed.first};
}

}  // namespace keshd::testing
