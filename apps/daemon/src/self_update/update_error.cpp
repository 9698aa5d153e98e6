/*
 * Joins the error chain into one line, in stored order; empty leading parts add no separator.
 */
#include "self_update/update_error.hpp"

namespace keshd::self_update {

std::string UpdateError::joined() const {
  std::string text;
  for (const std::string& part : chain) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

}  // namespace keshd::self_update
