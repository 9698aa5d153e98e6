#pragma once

// What a listener does after a failed accept (out of descriptors, most
// often): it logs the error and waits `kAcceptErrorPause` before it accepts
// again. The listening socket stays ready while the error lasts, so
// accepting again at once would spin on the processor and write the same
// warning to the log as fast as it can.

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace keshd::core::listener {

inline constexpr std::chrono::milliseconds kAcceptErrorPause{200};

// Waits `pause` on the calling coroutine's executor.
boost::asio::awaitable<void> pause_after_accept_error(std::chrono::milliseconds pause = kAcceptErrorPause);

}  // namespace keshd::core::listener
