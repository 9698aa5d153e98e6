#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack {

// Replaces the file `path` points at (following a symbolic link, which stays
// in place) with `content`: a temporary file beside it, fsync, rename. The
// file keeps its permission bits.
std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& path,
                                                     std::string_view content);

}  // namespace quorval::skillpack
