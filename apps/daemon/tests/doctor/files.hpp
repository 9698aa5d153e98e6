/*
 * Writes whole files, parent directories included, and reads them back byte for byte.
 */
#pragma once

// Small file helpers for the doctor tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace keshd::doctor_tests {

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // An ofstream creates no directories, so they must exist before it opens the file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // Replaces the mode the file was created with.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace keshd::doctor_tests
