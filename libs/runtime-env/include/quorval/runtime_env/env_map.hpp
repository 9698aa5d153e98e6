#pragma once

#include <map>
#include <string>

namespace quorval::runtime_env {

// Environment variables by name. Ordered, so listings and hashes are stable.
using EnvMap = std::map<std::string, std::string, std::less<>>;

}  // namespace quorval::runtime_env
