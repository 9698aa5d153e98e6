#include "log.hpp"

#include <spdlog/spdlog.h>

namespace quorval::skillpack {

void log_refused_path(std::string_view operation, std::string_view path) {
  try {
    spdlog::warn("{}: refusing manifest path outside the skill folder path={:?}", operation, path);
  } catch (const std::exception&) {
    // A failing log sink must never fail the file operation that logged.
  }
}

}  // namespace quorval::skillpack
