#include "platform/platform_uuid.hpp"

#include <fstream>
#include <iterator>

namespace keshd::platform {
namespace {

std::string trim(const std::string& text) {
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::vector<std::filesystem::path> platform_uuid_files() {
  return {"/etc/machine-id", "/sys/class/dmi/id/product_uuid"};
}

std::optional<std::string> platform_uuid_from(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string text =
        trim(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> platform_uuid() {
  return platform_uuid_from(platform_uuid_files());
}

}  // namespace keshd::platform
