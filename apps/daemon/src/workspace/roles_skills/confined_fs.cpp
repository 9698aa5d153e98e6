/*
 * Confines file work to checked folders in two stages: paths are first resolved and compared with
 * the allowed roots, then the work is done relative to a directory descriptor. Callers pass the
 * result of canonical to within_any and open_dir, and the opened descriptor to the functions that
 * take dir.
 */
#include "workspace/roles_skills/confined_fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "quorval/fileio/at.hpp"
#include "quorval/fileio/atomic.hpp"
#include "workspace/roles_skills/path_guard.hpp"

namespace keshd::workspace::roles_skills::confined {

namespace fs = std::filesystem;
namespace at = quorval::fileio::at;
using quorval::fileio::UniqueFd;

std::optional<fs::path> canonical(const fs::path& path) {
  // System calls stop reading a path at NUL, so the path checked and the path used could differ.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(normalize_lexical(path), error);
  if (error || !resolved.is_absolute()) return std::nullopt;
  // weakly_canonical keeps a trailing separator of a missing tail; compare
  // and walk component by component without it.
  return normalize_lexical(resolved);
}

bool within_any(const fs::path& canonical_path, const std::vector<fs::path>& canonical_roots) {
  for (const fs::path& root : canonical_roots) {
    if (is_within(root, canonical_path)) return true;
  }
  return false;
}

std::vector<fs::path> canonical_all(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    // A root that cannot be resolved is dropped, which only narrows what is allowed; with no roots
    // left, within_any accepts nothing. The qualified name avoids ambiguity with
    // std::filesystem::canonical, found through the argument's type.
    if (auto resolved = confined::canonical(root)) out.push_back(std::move(*resolved));
  }
  return out;
}

std::expected<UniqueFd, std::error_code> open_dir(const fs::path& canonical_dir, bool create) {
  return at::walk_from_root(canonical_dir, {.create = create, .path_only = true});
}

std::expected<void, std::error_code> replace_file_in(int dir, std::string_view name, std::string_view bytes) {
  return quorval::fileio::replace_file_at(dir, std::string(name), bytes, {.mode = 0644});
}

bool holds_marker(int dir, std::string_view name, std::string_view marker) {
  const std::string entry(name);
  struct stat status {};
  if (::fstatat(dir, entry.c_str(), &status, 0) != 0 || !S_ISDIR(status.st_mode)) return false;
  const std::string file = entry + "/" + std::string(marker);
  return ::fstatat(dir, file.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode);
}

std::expected<void, std::error_code> remove_entry(int dir, std::string_view name) {
  const std::string entry(name);
  auto kind = at::kind_of(dir, entry);
  if (!kind) return std::unexpected(kind.error());
  // A missing entry is reported as ENOENT, so callers can tell it from a removal.
  if (*kind == at::Kind::Missing) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  return at::remove_tree(dir, entry);
}

}  // namespace keshd::workspace::roles_skills::confined
