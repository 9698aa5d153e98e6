#pragma once

// Small helpers of the team knowledge vault's note templates.

#include <chrono>
#include <string>

namespace keshd::workspace::knowledge_templates {

// Today's date in the local time zone, "%Y-%m-%d" ("2024-01-31").
std::string today_iso();

// The local date of `when`, in the same form.
std::string iso_date(std::chrono::system_clock::time_point when);

}  // namespace keshd::workspace::knowledge_templates
