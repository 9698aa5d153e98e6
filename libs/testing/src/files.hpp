#pragma once

#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <string_view>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

// Writes `text` to `path` with exactly `mode`, replacing any earlier file.
std::expected<void, FixtureError> write_file(const std::filesystem::path& path, std::string_view text,
                                             mode_t mode);

}  // namespace quorval::testing
