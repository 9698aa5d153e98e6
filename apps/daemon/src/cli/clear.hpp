#pragma once

// `keshd clear`: removes the active team's local state and daemon.toml, after
// listing them and asking, so the machine can be onboarded again.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace keshd::cli::clear {

// What clear would remove, in order: the active team's directory, then
// daemon.toml (only those that exist).
std::vector<std::filesystem::path> existing_candidates(const std::filesystem::path& home);

// Clears the daemon home `home`. Reads the answer from `in`; without force
// asks "Proceed? [y/N]: ". Holds the single-instance lock (taken without
// waiting) while it asks and removes.
std::expected<void, std::string> run(const std::filesystem::path& home, bool force, std::istream& in,
                                     std::ostream& out, std::ostream& err);

}  // namespace keshd::cli::clear
