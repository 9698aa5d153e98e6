#pragma once

// The start-up sweep of the history folder: history files ("*.bin") not
// written for 30 days belong to runtimes long gone and are deleted. Files of
// any other extension (a trim's leftover "*.bin.tmp" among them) are never
// touched, however old.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace keshd::history::store {

inline constexpr std::chrono::seconds kStaleAfter{2'592'000};

// Deletes the stale history files of `dir` as of `now` and returns how many
// went. Entries whose status cannot be read, whose time lies after `now` or
// that cannot be deleted are passed over.
std::size_t remove_stale_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

}  // namespace keshd::history::store
