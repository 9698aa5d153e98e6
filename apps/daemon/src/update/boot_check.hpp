#pragma once

// The boot check of a freshly updated standalone keshd: every start of the
// new version counts an attempt, and a version that never proved itself
// healthy is replaced by the previous binary at its fourth start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::update {

// What a boot check that rolled back reports to `keshd start`.
struct BootRollback {
  std::string failed;    // the version that never stayed up
  std::string restored;  // the version now back in place
  std::filesystem::path binary;
  bool operator==(const BootRollback&) const = default;
};

// Starts a new version may use before it is rolled back.
inline constexpr std::uint32_t kBootAttempts = 3;

// The boot check for the running program. Never fails: problems are logged
// and the start goes on; only a completed rollback is reported.
std::optional<BootRollback> on_boot(const Layout& layout);

// The same for a given managed binary and running version (what on_boot
// does once it knows both).
std::optional<BootRollback> boot_check(const std::filesystem::path& binary, std::string_view running_version);

// Clears the pending record once the running version has stayed up.
void mark_boot_healthy(const Layout& layout);
void mark_boot_healthy_at(const std::filesystem::path& binary, std::string_view running_version);

}  // namespace keshd::update
