#include "workspace/user_home.hpp"

#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace keshd::workspace {

std::optional<std::filesystem::path> user_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::string_view trimmed = text::trim(home);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

}  // namespace keshd::workspace
