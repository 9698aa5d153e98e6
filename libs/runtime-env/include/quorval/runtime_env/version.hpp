#pragma once

// Version numbers read out of programs' version output ("v18.17.0",
// "git version 2.39.3 (...)") and compared.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace quorval::runtime_env::version {

using Semver = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// The first white-space separated piece that reads as a version, or none.
std::optional<Semver> parse_semver(std::string_view text);

// Whether version a is b or later; false when either has no version.
bool version_ge(std::string_view a, std::string_view b);

}  // namespace quorval::runtime_env::version
