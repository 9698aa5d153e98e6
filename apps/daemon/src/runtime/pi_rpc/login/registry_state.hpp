#pragma once

// The registry's table and lock, shared by the files that implement its
// operations. Private to runtime/pi_rpc/login.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "runtime/pi_rpc/login/login.hpp"
#include "runtime/pi_rpc/login/registry.hpp"

namespace keshd::runtime::pi_rpc::login {

struct LoginRegistry::State {
  explicit State(Clock clock_in) : clock(std::move(clock_in)) {}

  Clock clock;
  mutable std::mutex mutex;
  std::map<std::string, Login, std::less<>> logins;
};

}  // namespace keshd::runtime::pi_rpc::login
