#pragma once

#include <boost/asio/awaitable.hpp>

namespace keshd::daemon {

// Completes on the first SIGTERM or SIGINT. The handlers are installed when
// it is first awaited, on the awaiting executor; a failure to install one
// ends the process at once ("install SIGTERM handler"). Once it has
// completed, later SIGTERMs and SIGINTs are ignored, so a second signal
// cannot cut the shutdown short and leave the pid file behind.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace keshd::daemon
