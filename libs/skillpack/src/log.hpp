#pragma once

#include <string_view>

namespace quorval::skillpack {

// Logs that `operation` refused a manifest path that would reach outside
// its skill folder; the entry is then left alone.
void log_refused_path(std::string_view operation, std::string_view path);

}  // namespace quorval::skillpack
