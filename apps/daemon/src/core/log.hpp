#pragma once

// Structured log events of the daemon go through the shared helper, with the
// speaking module's name as target ("keshd::config::layout", ...).

#include "quorval/types/log.hpp"

namespace keshd {
namespace log = quorval::types::log;
}  // namespace keshd
