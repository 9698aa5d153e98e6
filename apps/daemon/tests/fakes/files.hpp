#pragma once

// File helpers of the daemon tests. Writes go through the test support's
// checked writer, so a fixture that cannot be written fails the test at once
// instead of leaving it to run against a missing file.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "quorval/fileio/read.hpp"
#include "quorval/testing/files.hpp"

namespace keshd::test_files {

// The whole file; empty when there is none (or it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  auto content = quorval::fileio::read_file(path);
  return content ? std::move(*content) : std::string();
}

// Writes a file, creating its parent directories.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  quorval::testing::write_text(path, text);
}

// An executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// The permission bits of a file (links followed), as in `ls -l`.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

inline void set_mode(const std::filesystem::path& path, unsigned mode) {
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// What a file created with `requested` gets under this process's umask.
inline unsigned after_umask(unsigned requested) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return requested & ~mask;
}

// Names in a directory, sorted; empty when it cannot be listed.
inline std::string listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names)
    out += (out.empty() ? "" : " ") + name;
  return out;
}

}  // namespace keshd::test_files
