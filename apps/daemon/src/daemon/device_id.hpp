#pragma once

// This machine's device identifier as the running daemon uses it: KESHD_DEVICE_ID,
// else the device-id file of the daemon home, else one derived from the
// platform's own identifier.

#include <string>

#include "core/layout.hpp"

namespace keshd::daemon {

// The identifier of this machine, computed at the first call (with that
// call's layout: one process has one home) and kept for the life of the
// process; concurrent first callers share one computation. Never fails.
std::string daemon_device_id(const Layout& layout);

}  // namespace keshd::daemon
