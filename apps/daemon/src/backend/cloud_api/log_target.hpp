#pragma once

#include <string_view>

namespace keshd::backend::cloud_api {

// Where the cloud client's log events come from.
inline constexpr std::string_view kLogTarget = "keshd::backend::cloud_api";

}  // namespace keshd::backend::cloud_api
