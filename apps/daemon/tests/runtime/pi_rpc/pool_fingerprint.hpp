#pragma once

// The fingerprint the pool expects of a host started for a key with no
// recorded extra environment, under this home's launch settings: a fake host
// a test puts into the pool with it is reused by ensure, not replaced.

#include <string>

#include "core/layout.hpp"
#include "runtime/pi_rpc/process/launch_facts.hpp"
#include "runtime/pi_rpc/process/spawn_diff.hpp"

namespace keshd::testing {

inline std::string pool_fingerprint() {
  using namespace keshd::runtime::pi_rpc;
  return process::spawn_fingerprint(process::launch_for(Layout::from_env()), process::SpawnEnv{});
}

}  // namespace keshd::testing
