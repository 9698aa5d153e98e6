#pragma once

// Whole-file reads (regular files only: a FIFO, socket or device where a file
// belongs is refused, never waited on) and in-place writes, with the
// operating system's error.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace keshd::config::file_io {

// The whole content of a regular file (a directory fails with EISDIR).
std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes` (not atomic: for files
// whose readers tolerate a torn write, such as markers).
std::expected<void, std::error_code> write_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                    unsigned mode = 0666);

}  // namespace keshd::config::file_io
