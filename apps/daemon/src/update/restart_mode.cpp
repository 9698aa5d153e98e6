/*
 * Looks for the service's unit name in this process's cgroup text and answers Service at the first
 * line that matches. Text without a match, empty text and an unreadable file all give Unmanaged.
 */
#include "update/restart_mode.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace keshd::update {

RestartMode restart_mode_from_cgroup(std::string_view cgroup_text, std::string_view service_label) {
  const std::string unit = std::string(service_label) + ".service";
  std::size_t start = 0;
  while (start < cgroup_text.size()) {
    std::size_t end = cgroup_text.find('\n', start);
    if (end == std::string_view::npos) end = cgroup_text.size();
    const std::string_view line = cgroup_text.substr(start, end - start);
    start = end + 1;
    // "<id>:<controllers>:<path>"; the path may itself hold ':'.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    // Only the first two colons separate fields. A cgroup v2 line such as
    // "0::/app.slice/keshd.service" has an empty controller field, and its path starts after the
    // second colon.
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The whole last part must be equal: for the label "keshd", "/a/keshd.service" matches, while
    // "/a/keshd.service/child" does not.
    if (last == unit) return RestartMode::Service;
  }
  return RestartMode::Unmanaged;
}

RestartMode restart_mode(std::string_view service_label) {
  std::ifstream file("/proc/self/cgroup");
  if (!file) return RestartMode::Unmanaged;
  std::ostringstream text;
  text << file.rdbuf();
  return restart_mode_from_cgroup(text.str(), service_label);
}

}  // namespace keshd::update
