#pragma once

// KeshError named without its definition, for headers that only declare
// functions returning it: what includes them then does not rebuild when the
// error's header changes, unless it calls them.

namespace keshd {
class KeshError;
}  // namespace keshd
