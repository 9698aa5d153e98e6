#pragma once

// Unix time in whole seconds, the form in which the daemon keeps times as
// numbers (token expiries, reconnect deadlines).

#include <chrono>
#include <cstdint>

namespace keshd::backend {

// Whole seconds from 1970-01-01T00:00:00Z to `time`, the fraction dropped;
// 0 for a time before that instant.
std::int64_t epoch_secs_at(std::chrono::system_clock::time_point time);

// epoch_secs_at of the system wall clock's current reading. Never fails.
std::int64_t epoch_secs_now();

}  // namespace keshd::backend
