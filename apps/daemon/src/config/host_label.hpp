#pragma once

// How other parts of the daemon name this machine: the daemon's configured
// name (an app work directory's deviceName) and the machine's host name (the
// agents' session prompt).

#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::config {

// actor.name of the home's daemon.toml, read afresh, or "keshd (unclaimed)"
// when that file cannot be loaded.
std::string daemon_host_label(const Layout& layout);

// The machine's host name without a trailing ".local"; possibly empty.
std::string daemon_machine_hostname();

// The host-name clean-up on its own: invalid UTF-8 replaced, white space
// trimmed, a trailing ".local" (exact case) dropped, trimmed again.
std::string clean_hostname(std::string_view raw);

}  // namespace keshd::config
