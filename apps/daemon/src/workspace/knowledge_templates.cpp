/*
 * Formats a time point as a local calendar date; today_iso is iso_date applied to the current
 * clock reading.
 */
#include "workspace/knowledge_templates.hpp"

#include <ctime>

namespace keshd::workspace::knowledge_templates {

std::string today_iso() {
  return iso_date(std::chrono::system_clock::now());
}

std::string iso_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // localtime_r fills this local struct, so concurrent calls share no buffer.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return std::string(buffer, length);
}

}  // namespace keshd::workspace::knowledge_templates
