#pragma once

// The real coding-agent toolchain for tests that run it: Node.js, the agent
// package and the MCP SDK at the versions keshd pins, installed once per
// machine by scripts/pi-toolchain into a cache and reused by every test.

#include <pwd.h>
#include <unistd.h>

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

// The machine's cache, whatever HOME a test has set for itself: a test that
// points HOME at a temporary home must not install a second toolchain there.
inline std::string pi_toolchain_cache() {
  if (const char* set = std::getenv("QUORVAL_PI_TOOLCHAIN_CACHE"); set && *set) return set;
  const passwd* account = ::getpwuid(::getuid());
  const std::filesystem::path home = account && account->pw_dir ? account->pw_dir : "/tmp";
  return (home / ".cache" / "quorval" / "pi-toolchain").string();
}

// Installs (first caller on the machine) or finds the toolchain. A failure
// is the test's failure: the message says why, and the toolchain is empty.
inline PiToolchain pi_toolchain(std::string* failure = nullptr) {
  static const auto installed = [] {
    const auto script = std::filesystem::path(QUORVAL_SOURCE_DIR) / "scripts" / "pi-toolchain";
    quorval::testing::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    options.env["QUORVAL_PI_TOOLCHAIN_CACHE"] = pi_toolchain_cache();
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
