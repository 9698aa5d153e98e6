#pragma once

// The hasher of the service's maps: SipHash-2-4 under a key drawn at random
// once per process, so callers who choose session ids cannot aim many of them
// at one bucket. Texts are fed with their length first, so ("ab", "c") and
// ("a", "bc") hash apart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/context/records.hpp"

namespace keshd::runtime::context {

struct SeededHash {
  std::size_t operator()(std::string_view text) const;
  std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
  std::size_t operator()(std::uint32_t pid) const;
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const;
  std::size_t operator()(const BackendSessionKey& key) const;
};

}  // namespace keshd::runtime::context
