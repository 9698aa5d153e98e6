#pragma once

// The texts keshd carries inside its program: everything under
// apps/daemon/assets, compiled in at build time (the agent host script and
// extension, the sandbox profile, the built-in skills, the toolchain pins).
// Each is found by its path below that folder, e.g. "pi/host.mjs".

#include <optional>
#include <span>
#include <string_view>

namespace keshd::assets {

struct Asset {
  std::string_view path;
  std::string_view bytes;
};

// Every carried file, in path order.
std::span<const Asset> all();

// The bytes of one carried file; nothing when no such file was embedded.
std::optional<std::string_view> find(std::string_view path);

// The bytes of a file the build always embeds. A missing one is a build
// fault, not a run-time condition: the program stops with a message.
std::string_view require(std::string_view path);

}  // namespace keshd::assets
