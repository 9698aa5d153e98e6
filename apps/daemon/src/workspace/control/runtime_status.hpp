#pragma once

// Runtime status records of the control store (RuntimeStatus,
// RuntimeRefreshDto, env activation diagnostics): filled in with the
// runtime-status work.

namespace keshd::workspace::control {

struct RuntimeStatus {};

}  // namespace keshd::workspace::control
