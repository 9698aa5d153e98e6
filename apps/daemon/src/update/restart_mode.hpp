#pragma once

// How a restart reaches a freshly installed build: a daemon that runs as its
// user service stops and the service manager starts the managed binary again
// (the unit restarts whenever it exits); any other daemon keeps running the
// old code until it is started again.

#include <string_view>

namespace keshd::update {

enum class RestartMode {
  Service,    // stopping is enough: the service manager starts the new build
  Unmanaged,  // no restart; the new build runs from the next start
};

// Service when one line of /proc/<pid>/cgroup text places the process in the
// systemd unit "<label>.service" (the unit's own cgroup, its last path part).
RestartMode restart_mode_from_cgroup(std::string_view cgroup_text, std::string_view service_label);

// The mode of this process, from /proc/self/cgroup; Unmanaged when that
// cannot be read.
RestartMode restart_mode(std::string_view service_label);

}  // namespace keshd::update
