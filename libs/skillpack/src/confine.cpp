/*
 * Checks paths in two ways: by their text alone, and, in parent_resolves_inside, after resolving
 * symbolic links on disk. clean_path gives both sides of a comparison the same form.
 */
#include "confine.hpp"

#include <algorithm>

namespace quorval::skillpack {

namespace fs = std::filesystem;

bool is_safe_relative(std::string_view manifest_path) {
  if (manifest_path.empty() || manifest_path.front() == '/') return false;
  if (manifest_path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Only a whole component counts: "a/../b" is refused, "a/..b" passes, and so does the empty part
  // after a trailing slash.
  while (start <= manifest_path.size()) {
    const std::size_t slash = std::min(manifest_path.find('/', start), manifest_path.size());
    if (manifest_path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

fs::path clean_path(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool lies_inside(const fs::path& folder, const fs::path& path) {
  const fs::path outer = clean_path(folder);
  const fs::path inner = clean_path(path);
  auto o = outer.begin();
  auto i = inner.begin();
  // Comparing whole components keeps "/a/bc" out of "/a/b".
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

bool parent_resolves_inside(const fs::path& root_canonical, const fs::path& target) {
  std::error_code ec;
  // weakly_canonical also accepts a parent that does not exist yet.
  const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) return false;
  return clean_path(parent) == clean_path(root_canonical) || lies_inside(root_canonical, parent);
}

}  // namespace quorval::skillpack
