/*
 * Creates uniquely named temp directories and deletes each when its owner is destroyed or assigned
 * over; an empty path marks an owner with nothing to delete.
 */
#include "temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace quorval::testing {

std::expected<TempDir, FixtureError> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(FixtureError{"no temp directory: " + ec.message()});
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(FixtureError{"mkdtemp " + pattern + ": " + std::strerror(errno)});
  }
  return TempDir(std::filesystem::path(pattern));
}

// The source must end up empty, or its destructor would delete the directory under the new owner.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace quorval::testing
