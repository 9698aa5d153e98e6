/*
 * Runs the preferred id and then each fallback through one shared test and returns a copy of the
 * first that passes.
 */
#include "workspace/model_catalog/model_resolution.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace keshd::workspace::model_catalog {
namespace {

bool qualifies(const std::string& candidate, std::span<const std::string> available) {
  // Checked before the list, so a blank id never wins, whether the list is empty or itself
  // contains a blank entry.
  if (text::is_blank(candidate)) return false;
  return available.empty() || std::ranges::find(available, candidate) != available.end();
}

}  // namespace

std::optional<std::string> first_available(const std::optional<std::string>& preferred,
                                           std::span<const std::string> fallbacks,
                                           std::span<const std::string> available) {
  if (preferred && qualifies(*preferred, available)) return *preferred;
  for (const std::string& fallback : fallbacks) {
    if (qualifies(fallback, available)) return fallback;
  }
  return std::nullopt;
}

}  // namespace keshd::workspace::model_catalog
