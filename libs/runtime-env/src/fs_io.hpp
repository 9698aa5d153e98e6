#pragma once

// File reads and the texts of operating-system errors, as every module of this
// library reports them.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorval::runtime_env::fs_io {

// "<description> (os error <number>)", the system's own wording of an error.
std::string os_error_text(const std::error_code& error);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; an error text when it cannot be read or is not UTF-8.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// True when the file system gives metadata for the path (links followed).
bool exists(const std::filesystem::path& path);

}  // namespace quorval::runtime_env::fs_io
