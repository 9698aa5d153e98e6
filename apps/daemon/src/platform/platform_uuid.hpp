#pragma once

// The machine's own identifier, which the device identifier is derived from:
// /etc/machine-id, else the firmware's product UUID.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keshd::platform {

// The first of the files below that holds a non-blank text, trimmed and
// otherwise as written; none when none does.
std::optional<std::string> platform_uuid();

// The same from a given list of candidate files, first match wins.
std::optional<std::string> platform_uuid_from(const std::vector<std::filesystem::path>& candidates);

// /etc/machine-id, then /sys/class/dmi/id/product_uuid (readable by root only
// on most systems).
std::vector<std::filesystem::path> platform_uuid_files();

}  // namespace keshd::platform
