#pragma once

// The health task of a freshly updated keshd: once the daemon server has
// stayed up for the health delay, the pending boot record is cleared
// (mark_boot_healthy), so later restarts of a healthy build never count
// towards its rollback. Started at every start of the daemon server.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::update {

inline constexpr std::chrono::seconds kHealthDelay{120};

// KESHD_UPDATE_HEALTH_SECS when it is a whole number of seconds (digits only,
// blanks around allowed), else kHealthDelay. Lets a test watch a restart
// sequence without waiting two minutes.
std::chrono::seconds health_delay_from(std::optional<std::string_view> value);
std::chrono::seconds health_delay();

// Starts the health task on `executor`: after `delay`, mark_boot_healthy runs
// on a blocking thread and is awaited; a failure inside is logged and
// dropped. The task ends with the executor's io_context.
void spawn_health_task(const boost::asio::any_io_executor& executor, Layout layout,
                       std::chrono::seconds delay = health_delay());

}  // namespace keshd::update
