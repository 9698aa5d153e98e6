/*
 * Replaces or removes the files a skill pack manages in its folder while leaving the user's other
 * files in place. swap_managed_files copies the staged files first and then deletes those that
 * only the previous manifest lists; remove_managed_files deletes what a manifest lists, then the
 * metadata folder, then the skill folder if nothing is left. Both delete through
 * delete_managed_file, which prunes folders that become empty. The first error ends the work and
 * nothing is undone, so a caller that needs the old state back must keep its own copy.
 */
#include "quorval/skillpack/swap.hpp"

#include <set>
#include <string>

#include "confine.hpp"
#include "log.hpp"
#include "posix_file.hpp"
#include "quorval/skillpack/package_index.hpp"

namespace quorval::skillpack::swap {
namespace {

namespace fs = std::filesystem;
using manifest::Manifest;

std::expected<fs::path, IoError> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return canonical;
}

// Compares the paths after resolving links. When either cannot be resolved the answer is false, so
// a destination that does not exist yet counts as different and gets its copy.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::canonical(a, ec_a);
  const fs::path cb = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

IoError refused_write(const std::string& path) {
  return IoError::with_text(std::errc::operation_not_permitted,
                            "refusing to write " + path + " outside the skill folder");
}

// A file the previous install owned may stand where the new pack needs a
// folder (the pack turned "docs" into "docs/guide.md"); it would be deleted
// after the copies anyway, so it goes first to make room.
std::expected<void, IoError> clear_previous_files_on_the_way(const fs::path& live, const std::string& path,
                                                             const std::optional<Manifest>& previous,
                                                             FileOps& ops) {
  if (!previous) return {};
  // Visits each parent prefix from the top down, without the full path itself: "docs/a/b.md" gives
  // "docs", then "docs/a".
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!previous->contains(prefix)) continue;
    const auto metadata = lstat_path(live / prefix);
    // The manifest may name a path that has since become a folder or a link; only a regular file
    // is removed here.
    if (metadata && S_ISREG(metadata->st_mode)) {
      if (auto removed = ops.remove_file(live / prefix); !removed) return removed;
    }
  }
  return {};
}

// Makes room at `destination`: a folder or any entry that is not a regular
// file is removed (a link, never its target); a regular file is overwritten.
std::expected<void, IoError> clear_destination(const fs::path& destination, FileOps& ops) {
  const auto metadata = lstat_path(destination);
  if (!metadata) {
    // A missing destination is the normal case for a new file. Any other error stops the swap,
    // because what stands there is unknown.
    if (metadata.error().code == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(metadata.error());
  }
  if (S_ISREG(metadata->st_mode)) return {};
  if (S_ISDIR(metadata->st_mode)) return ops.remove_all(destination);
  return ops.remove_file(destination);
}

std::expected<void, IoError> copy_new_files(const fs::path& live, const fs::path& live_canonical,
                                            const fs::path& staged, const std::vector<std::string>& paths,
                                            const std::optional<Manifest>& previous, FileOps& ops) {
  for (const std::string& path : paths) {
    if (!is_safe_relative(path)) return std::unexpected(refused_write(path));
    const fs::path source = staged / manifest::to_native(path);
    const fs::path destination = live / manifest::to_native(path);
    // Skipped before any step that removes things, so a destination that links to its own staged
    // file is neither cleared nor copied onto itself.
    if (same_file(source, destination)) continue;
    if (auto cleared = clear_previous_files_on_the_way(live, path, previous, ops); !cleared) return cleared;
    // Has to come before create_directories, so that a refused path gets no folders made for it.
    // It comes after the clearing step, since an old file standing in a parent's place would
    // otherwise still be there.
    if (!parent_resolves_inside(live_canonical, destination)) return std::unexpected(refused_write(path));
    if (auto created = ops.create_directories(destination.parent_path()); !created) return created;
    // Runs once the parent folder exists and just before the copy, so a link at the destination is
    // removed instead of being written through.
    if (auto cleared = clear_destination(destination, ops); !cleared) return cleared;
    if (auto copied = ops.copy_file(source, destination); !copied) return copied;
  }
  return {};
}

// Deletes the regular file at `path` inside `folder` (when it is one) and
// the folders that leave empty. Paths that would leave the folder are
// refused and logged, not followed.
std::expected<void, IoError> delete_managed_file(const fs::path& folder, const fs::path& folder_canonical,
                                                 const std::string& path, std::string_view operation,
                                                 FileOps& ops) {
  if (!is_safe_relative(path)) {
    log_refused_path(operation, path);
    return {};
  }
  const fs::path file = folder / manifest::to_native(path);
  const auto metadata = lstat_path(file);
  // A file that is already gone, or that was replaced by a folder or a link, is left alone and
  // counts as success.
  if (!metadata || !S_ISREG(metadata->st_mode)) return {};
  if (!parent_resolves_inside(folder_canonical, file)) {
    log_refused_path(operation, path);
    return {};
  }
  if (auto removed = ops.remove_file(file); !removed) return removed;
  prune_empty_ancestors(folder, file.parent_path(), ops);
  return {};
}

}  // namespace

std::expected<void, IoError> swap_managed_files(const fs::path& live, const fs::path& staged,
                                                const std::optional<Manifest>& previous, FileOps& ops) {
  // Must come before canonical_path, which fails for a path that does not exist; on a first
  // install the folder may be missing.
  if (auto created = ops.create_directories(live); !created) return created;
  const auto live_canonical = canonical_path(live);
  if (!live_canonical) return std::unexpected(live_canonical.error());
  auto new_paths = manifest::list_managed_paths(staged);
  if (!new_paths) return std::unexpected(new_paths.error());

  // Copies come before deletions, so a failed copy returns while the files the new pack drops are
  // still there, apart from those cleared to make room. With old files a and b and new files b and
  // c, b and c are copied first and then a is deleted.
  if (auto copied = copy_new_files(live, *live_canonical, staged, *new_paths, previous, ops); !copied) {
    return copied;
  }
  // Without a previous manifest nothing tells old pack files from the user's own, so nothing is
  // deleted.
  if (!previous) return {};
  const std::set<std::string> keep(new_paths->begin(), new_paths->end());
  for (const auto& [path, file] : *previous) {
    if (keep.contains(path)) continue;
    if (auto deleted = delete_managed_file(live, *live_canonical, path, "swap_managed_files", ops);
        !deleted) {
      return deleted;
    }
  }
  return {};
}

// Returns true when the skill folder is gone and false when files outside the manifest keep it in
// place; false is not an error.
std::expected<bool, IoError> remove_managed_files(const fs::path& skill_folder,
                                                  const std::optional<Manifest>& manifest, FileOps& ops) {
  if (!lstat_path(skill_folder)) return true;
  const fs::path metadata_dir = skill_folder / package_index::kMetadataDirName;

  if (!manifest) {
    auto names = ops.list_directory(skill_folder);
    if (!names) return std::unexpected(names.error());
    // A folder holding nothing but the metadata folder can still be removed, as no other file is
    // at stake.
    for (const std::string& name : *names) {
      if (name != package_index::kMetadataDirName) {
        return std::unexpected(IoError::with_text(std::errc::operation_not_permitted,
                                                  "no manifest lists the installed files; refusing to remove "
                                                  "the skill folder with its other files"));
      }
    }
  } else {
    const auto folder_canonical = canonical_path(skill_folder);
    if (!folder_canonical) return std::unexpected(folder_canonical.error());
    for (const auto& [path, file] : *manifest) {
      if (auto deleted =
              delete_managed_file(skill_folder, *folder_canonical, path, "remove_managed_files", ops);
          !deleted) {
        return std::unexpected(deleted.error());
      }
    }
  }

  // Reached only after every managed file was handled without an error, so a failed deletion
  // leaves the metadata folder in place. The type check keeps remove_all away from a link or a
  // file of that name.
  if (const auto metadata = lstat_path(metadata_dir); metadata && S_ISDIR(metadata->st_mode)) {
    if (auto removed = ops.remove_all(metadata_dir); !removed) return std::unexpected(removed.error());
  }
  auto left = ops.list_directory(skill_folder);
  if (!left) return std::unexpected(left.error());
  // Listed afresh, because pruning may have emptied the folder or the user's files may remain.
  if (!left->empty()) return false;
  if (auto removed = ops.remove_directory(skill_folder); !removed) return std::unexpected(removed.error());
  return true;
}

// Best effort: a folder that cannot be listed or removed ends the climb quietly, and the caller
// still reports success. After a/b/c.md is deleted, a/b is tried first and then a.
void prune_empty_ancestors(const fs::path& skill_folder, const fs::path& start, FileOps& ops) {
  fs::path dir = clean_path(start);
  // Bounds the climb, so that empty folders outside the skill folder are never removed.
  while (lies_inside(skill_folder, dir)) {
    auto names = ops.list_directory(dir);
    if (!names || !names->empty()) return;
    if (!ops.remove_directory(dir)) return;
    // A root path is its own parent, so without this test the loop could stay on the same folder.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return;
    dir = dir.parent_path();
  }
}

}  // namespace quorval::skillpack::swap
