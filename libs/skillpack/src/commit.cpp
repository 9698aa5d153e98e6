/*
 * Installs a staged pack over a live skill folder, with a copy of the live folder as the way back.
 * commit_staged_pack checks the staged record and takes the backup, swap_in then changes the
 * managed files and the record, and restore puts the backup back when that fails. Changes go
 * through the FileOps passed in, while the checks read the file system directly.
 */
#include "quorval/skillpack/commit.hpp"

#include <unistd.h>

#include <optional>

#include "posix_file.hpp"
#include "quorval/skillpack/origin.hpp"
#include "quorval/skillpack/package_index.hpp"
#include "quorval/skillpack/swap.hpp"

namespace quorval::skillpack::commit {
namespace {

namespace fs = std::filesystem;

enum class Links { Skip, Keep };

std::expected<fs::path, IoError> read_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return target;
}

// copy_tree, optionally keeping symbolic links: the commit's own backup
// keeps them so that a rollback brings back the user's links too.
std::expected<void, IoError> copy_tree_with(const fs::path& source, const fs::path& destination, Links links,
                                            FileOps& ops) {
  if (auto created = ops.create_directories(destination); !created) return created;
  auto names = ops.list_directory(source);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const fs::path from = source / name;
    const fs::path to = destination / name;
    // lstat reports a link itself, so a link to a folder is not walked into. Under Links::Skip
    // links are passed over without an error, as are sockets and other special files in both
    // modes.
    const auto metadata = lstat_path(from);
    if (!metadata) return std::unexpected(metadata.error());
    if (S_ISDIR(metadata->st_mode)) {
      if (auto copied = copy_tree_with(from, to, links, ops); !copied) return copied;
    } else if (S_ISREG(metadata->st_mode)) {
      if (auto copied = ops.copy_file(from, to); !copied) return copied;
    } else if (S_ISLNK(metadata->st_mode) && links == Links::Keep) {
      auto target = read_link(from);
      if (!target) return std::unexpected(target.error());
      if (auto linked = ops.create_symlink(*target, to); !linked) return linked;
    }
  }
  return {};
}

bool entry_exists(const fs::path& path) {
  return lstat_path(path).has_value();
}

// A missing folder counts as different, which lets a first install into a new folder through.
bool is_same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Steps 4 and 5: the managed files, then the install record.
std::expected<void, IoError> swap_in(const fs::path& live, const fs::path& staged,
                                     const std::optional<manifest::Manifest>& previous, FileOps& ops) {
  // The record goes last: while the files are being swapped, the live folder still holds the old
  // one.
  if (auto swapped = swap::swap_managed_files(live, staged, previous, ops); !swapped) return swapped;
  if (auto created = ops.create_directories(live / package_index::kMetadataDirName); !created) return created;
  return ops.copy_file(origin_file(staged), origin_file(live));
}

// Without a backup there was no live folder before, so removing what the swap created is the whole
// rollback. With one, the folder is removed first so that no new file survives beside the old
// ones.
std::expected<void, IoError> restore(const fs::path& live, const std::optional<fs::path>& backup,
                                     FileOps& ops) {
  if (entry_exists(live)) {
    if (auto removed = ops.remove_all(live); !removed) return removed;
  }
  if (backup) return copy_tree_with(*backup, live, Links::Keep, ops);
  return {};
}

}  // namespace

fs::path origin_file(const fs::path& skill_folder) {
  return origin::origin_path(skill_folder);
}

std::expected<void, IoError> copy_tree(const fs::path& source, const fs::path& destination, FileOps& ops) {
  return copy_tree_with(source, destination, Links::Skip, ops);
}

std::expected<void, IoError> commit_staged_pack(const fs::path& live, const fs::path& staged, FileOps& ops) {
  const auto staged_origin = stat_path(origin_file(staged));
  if (!staged_origin || !S_ISREG(staged_origin->st_mode)) {
    return std::unexpected(
        IoError::with_text(std::errc::no_such_file_or_directory, std::string(kMissingOriginText)));
  }
  // The real copy_file empties its destination before it reads the source, so a pack copied onto
  // itself would lose its content.
  if (is_same_folder(live, staged)) {
    return std::unexpected(
        IoError::with_text(std::errc::invalid_argument, std::string(kCommitOntoItselfText)));
  }

  std::optional<fs::path> backup;
  if (stat_path(live)) {
    auto temp = ops.create_temp_directory();
    if (!temp) return std::unexpected(temp.error());
    backup = *temp;
    if (auto copied = copy_tree_with(live, *backup, Links::Keep, ops); !copied) {
      (void)ops.remove_all(*backup);
      return copied;
    }
  }

  // Read before swap_in overwrites the record: the old file list tells the swap which files the
  // new pack no longer has.
  const auto previous = origin::read_origin(live);
  auto result = swap_in(live, staged, previous ? previous->files : std::nullopt, ops);
  if (!result) {
    // After a good restore the caller gets the swap's own error; the combined text appears only
    // when both steps failed.
    if (auto restored = restore(live, backup, ops); !restored) {
      result = std::unexpected(IoError::with_text(
          std::errc::io_error, "commit failed (" + result.error().message + "); restore failed (" +
                                   restored.error().message + ")"));
    }
  }
  if (backup) (void)ops.remove_all(*backup);
  return result;
}

}  // namespace quorval::skillpack::commit
