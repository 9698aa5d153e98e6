#pragma once

// Values placed into a cloud request's path or query: every byte of the
// UTF-8 text other than the unreserved characters (ASCII letters, digits,
// "-", ".", "_", "~") becomes "%" and two upper-case hex digits, so plain
// identifiers are sent unchanged.

#include <string>
#include <string_view>

namespace keshd::backend::cloud_api {

std::string percent_encode(std::string_view value);

}  // namespace keshd::backend::cloud_api
