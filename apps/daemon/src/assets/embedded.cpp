/*
 * Finds compiled-in files by binary search, which relies on all() being sorted by path.
 */
#include "assets/embedded.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace keshd::assets {

std::optional<std::string_view> find(std::string_view path) {
  const auto files = all();
  const auto it = std::ranges::lower_bound(files, path, {}, &Asset::path);
  // The search stops at the first path not less than the wanted one, so equality still needs
  // checking.
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

std::string_view require(std::string_view path) {
  if (auto bytes = find(path)) return *bytes;
  std::fprintf(stderr, "keshd: built without its carried file %.*s\n", static_cast<int>(path.size()),
               path.data());
  std::abort();
}

}  // namespace keshd::assets
