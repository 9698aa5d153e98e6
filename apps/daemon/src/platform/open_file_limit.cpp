/*
 * Reads the current descriptor limits and lifts the soft one to the hard one, a step that needs no
 * privilege and is skipped when both already agree.
 */
#include "platform/open_file_limit.hpp"

#include <cerrno>

namespace keshd::platform {

std::expected<rlim_t, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return limit.rlim_cur;
}

}  // namespace keshd::platform
