#pragma once

// update-state.json beside the managed binary: the installed update whose
// first starts are being watched, and a version this machine rolled back
// and must not install again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "quorval/records/describe.hpp"

namespace keshd::update {

struct PendingBoot {
  std::string from_version;  // what ran before the install; a rollback restores it
  std::string to_version;    // what was installed
  std::uint32_t boot_attempts = 0;

  static constexpr auto describe() {
    using R = PendingBoot;
    namespace r = quorval::records;
    return r::record("PendingBoot", r::field("from_version", &R::from_version),
                     r::field("to_version", &R::to_version), r::field("boot_attempts", &R::boot_attempts));
  }
};

struct UpdateState {
  std::optional<PendingBoot> pending;
  std::optional<std::string> skip_version;

  bool empty() const { return !pending && !skip_version; }

  static constexpr auto describe() {
    using R = UpdateState;
    namespace r = quorval::records;
    return r::record("UpdateState", r::field("pending", &R::pending).skip_if_none(),
                     r::field("skip_version", &R::skip_version).skip_if_none());
  }
};

inline constexpr const char* kStateFileName = "update-state.json";

// The state in `dir`; a missing, unreadable or malformed file reads as the
// empty state and is left as it is.
UpdateState load_state(const std::filesystem::path& dir);

// Replaces the file as a whole (0644; a temporary file beside it, then a
// rename), or deletes it when the state is empty (an absent file counts as
// deleted).
std::expected<void, std::error_code> save_state(const std::filesystem::path& dir, const UpdateState& state);

}  // namespace keshd::update
