#include "platform/platform_uuid.hpp"

#include "quorval/fileio/read.hpp"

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
    auto content = quorval::fileio::read_file(path);
    if (!content) continue;
    const std::string text = trim(*content);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> platform_uuid() {
  return platform_uuid_from(platform_uuid_files());
}

}  // namespace keshd::platform
