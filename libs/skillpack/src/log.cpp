/*
 * Sends the refusal as a warning, with the path as a separate field rather than inside the message
 * text.
 */
#include "log.hpp"

#include <string>

#include "quorval/types/log.hpp"

namespace quorval::skillpack {

void log_refused_path(std::string_view operation, std::string_view path) {
  types::log::warn("quorval::skillpack",
                   std::string(operation) + ": refusing manifest path outside the skill folder",
                   {{"path", std::string(path)}});
}

}  // namespace quorval::skillpack
