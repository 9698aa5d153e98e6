#pragma once

// Which of two daemon versions is newer, by semantic-version precedence.

#include <string_view>

namespace keshd::update {

// True when `candidate` is a strictly newer version than `current`. Both
// are trimmed of white space and of leading lower-case "v", then read as
// semantic versions (major.minor.patch, pre-release, build). Unlike plain
// precedence, build metadata breaks a tie: 1.0.0+1 is newer than 1.0.0.
// False when either text is not a version.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace keshd::update
