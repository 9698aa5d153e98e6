/*
 * Turns file and system errors into text and tests whether a path exists.
 */
#include "fs_io.hpp"

#include <sys/stat.h>

namespace quorval::runtime_env::fs_io {

std::string os_error_text(const std::error_code& error) {
  // In other categories the value is not a system error number, so only the message is given.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

std::string read_error_text(const fileio::ReadError& error) {
  return error.is_system_error() ? os_error_text(error.code) : error.message();
}

bool exists(const std::filesystem::path& path) {
  struct stat info {};
  // Any stat failure gives false, including a dangling link or a parent directory that may not be
  // searched.
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace quorval::runtime_env::fs_io
