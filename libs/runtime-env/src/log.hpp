#pragma once

// Structured log events of this library go through the shared helper.

#include "quorval/types/log.hpp"

namespace quorval::runtime_env {
namespace log = quorval::types::log;
}  // namespace quorval::runtime_env
