#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// A fresh directory under the temp directory, removed with everything in it
// when the owner goes away.
class TempDir {
 public:
  static std::expected<TempDir, FixtureError> create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace quorval::testing
