/*
 * Looks for a machine identifier by reading candidate files in order until one yields text after
 * trimming.
 */
#include "platform/platform_uuid.hpp"

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::platform {
std::vector<std::filesystem::path> platform_uuid_files() {
  return {"/etc/machine-id", "/sys/class/dmi/id/product_uuid"};
}

std::optional<std::string> platform_uuid_from(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    auto content = quorval::fileio::read_file(path);
    // An unreadable file is passed over like a blank one, so a missing permission does not end the
    // search.
    if (!content) continue;
    const std::string text(text::trim_ascii(*content));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> platform_uuid() {
  return platform_uuid_from(platform_uuid_files());
}

}  // namespace keshd::platform
