#pragma once

// The texts of file and operating-system errors, as every module of this
// library reports them. The reads themselves go through quorval::fileio.

#include <filesystem>
#include <string>
#include <system_error>

#include "quorval/fileio/read.hpp"

namespace quorval::runtime_env::fs_io {

// "<description> (os error <number>)", the system's own wording of an error.
std::string os_error_text(const std::error_code& error);

// The text of a failed read: the system's error as os_error_text words it,
// or the reader's own sentence ("stream did not contain valid UTF-8", "not a
// regular file").
std::string read_error_text(const fileio::ReadError& error);

// True when the file system gives metadata for the path (links followed).
bool exists(const std::filesystem::path& path);

}  // namespace quorval::runtime_env::fs_io
