#pragma once

// Reading a whole settings file as UTF-8 text, with the operating system's
// error when that fails.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace keshd::config {

// The file's bytes when they are well-formed UTF-8. A missing file, a
// directory or a read failure give the system error; bytes that are not
// UTF-8 give std::errc::illegal_byte_sequence.
std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path);

}  // namespace keshd::config
