#pragma once

// The daemon's limit on open descriptors. Its connections, child processes'
// pipes, stores and sockets all draw on it, and the soft limit that a login
// shell or a service manager hands down is often 1,024 although the hard
// limit allows far more. At start the daemon raises its soft limit to the
// hard one. The daemon waits with epoll, never select(), so descriptors
// above 1,023 are safe for it.

#include <sys/resource.h>

#include <expected>
#include <system_error>

namespace keshd::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit
// now in force (unchanged when it was the hard limit already), or the
// system's error when the limit could not be read or set.
std::expected<rlim_t, std::error_code> raise_open_file_limit();

}  // namespace keshd::platform
