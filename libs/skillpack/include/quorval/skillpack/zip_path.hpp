#pragma once

// Entry names of a skill archive as safe relative paths, and the executable
// bit of archive entries carried over to extracted files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack::zip_path {

// The entry name without leading "./" and "/"; nullopt for folder entries,
// empty names and names holding "..", "\" or ":".
std::optional<std::string> sanitize_zip_path(std::string_view entry_name);

// Adds all three execute bits to `file` when the entry's Unix mode has any.
std::expected<void, IoError> apply_zip_mode(const std::filesystem::path& file,
                                            std::optional<std::uint32_t> mode);

}  // namespace quorval::skillpack::zip_path
