/*
 * Flattens an error's chain into one line, outer context before cause.
 */
#include "update/error.hpp"

namespace keshd::update {

std::string UpdateError::joined() const {
  std::string text;
  for (const std::string& part : chain) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

}  // namespace keshd::update
