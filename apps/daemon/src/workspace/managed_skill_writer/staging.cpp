/*
 * Provides the file steps a pack change is built from: make a staging folder, copy or write files
 * into it, delete from it, and rename it to its slug. The steps work on names relative to open
 * folder descriptors; the path kept beside a descriptor serves error texts and the callers' checks
 * by path. A caller arms a TempPackGuard, creates and fills the folder, publishes it and then
 * disarms the guard.
 */
#include "workspace/managed_skill_writer/staging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/text.hpp"
#include "quorval/fileio/at.hpp"
#include "quorval/fileio/atomic.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
namespace at = quorval::fileio::at;
using Code = ManagedSkillErrorCode;
using at::Kind;
using quorval::fileio::UniqueFd;

// Returns the bare unexpected, which converts to a SkillResult of any value type, so functions
// with different results can share it.
std::unexpected<ManagedSkillError> io_failure(std::error_code error) {
  return std::unexpected(io_managed(error));
}

std::unexpected<ManagedSkillError> symlink_failure(const fs::path& path) {
  return std::unexpected(ManagedSkillError::make(
      Code::InvalidSkillFilePath, "symlinks are not allowed in skill packs: " + text::path_text(path)));
}

// "a/b/c" -> {"a", "b"} and "c".
std::pair<std::vector<std::string>, std::string> split_parent(std::string_view rel) {
  std::vector<std::string> parents;
  std::size_t start = 0;
  // For "a/b/c" the slash at 1 gives "a" and start 2, the slash at 3 gives "b" and start 4, and
  // the rest, "c", is the name. Without a slash the parents stay empty.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    parents.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return {std::move(parents), std::string(rel.substr(start))};
}

// Opens (and with `create` makes) the folders `names` below `dir`, one
// component at a time, never through a link.
std::expected<UniqueFd, std::error_code> open_parents(int dir, const std::vector<std::string>& names,
                                                      bool create) {
  auto opened = at::walk(dir, names, {.create = create});
  if (opened) return std::move(*opened);
  const std::error_code error = opened.error().code;
  // Making a folder where a file or a link stands answers as mkdir does.
  if (create && (error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels)) {
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  // Deletes get the error unchanged, because apply_delete_files tells the cases apart by its
  // number.
  return std::unexpected(error);
}

// Copies one folder level and calls itself for subfolders; source_path only feeds the error text.
// It stops at the first failure and leaves the partial copy to the caller's guard.
SkillResult<void> copy_dir(int source, const fs::path& source_path, int destination) {
  auto entries = at::list(source);
  if (!entries) return io_failure(entries.error());
  for (const at::Entry& entry : *entries) {
    switch (entry.kind) {
      // A link at any depth fails the whole copy instead of being skipped, so a pack holding one
      // cannot be updated.
      case Kind::Symlink:
        return symlink_failure(source_path / entry.name);
      case Kind::Directory: {
        if (auto made = at::make_dir(destination, entry.name); !made) return io_failure(made.error());
        auto from = at::open_dir(source, entry.name);
        if (!from) return io_failure(from.error());
        auto to = at::open_dir(destination, entry.name);
        if (!to) return io_failure(to.error());
        if (auto copied = copy_dir(from->get(), source_path / entry.name, to->get()); !copied) return copied;
        break;
      }
      case Kind::Regular:
        if (auto copied = at::copy_file(source, entry.name, destination, entry.name); !copied) {
          return io_failure(copied.error());
        }
        break;
      // Skipped without an error, so an entry that is neither link, folder nor regular file is
      // absent from the new pack.
      case Kind::Missing:
      case Kind::Other:
        break;
    }
  }
  return {};
}

}  // namespace

// A new file gets 0666 less the umask, while an existing one keeps its mode, such as an execute
// bit. The plain error code lets each caller wrap it its own way.
std::expected<void, std::error_code> write_pack_file(int dir, const std::string& name,
                                                     std::string_view bytes) {
  return quorval::fileio::replace_file_at(dir, name, bytes,
                                          {.mode = 0666, .keep_existing_mode = true, .umask_applies = true});
}

// Holds its own descriptor, so the cleanup does not depend on the lifetime of the SkillsRoot. If
// duplicating fails, the destructor does nothing.
TempPackGuard::TempPackGuard(const SkillsRoot& root, std::string name) : name_(std::move(name)) {
  if (auto copy = at::duplicate(root.fd())) root_ = std::move(*copy);
}

// The result is dropped because a destructor cannot report it, and the folder may never have been
// made.
TempPackGuard::~TempPackGuard() {
  if (!name_.empty() && root_) (void)at::remove_tree(root_.get(), name_);
}

SkillResult<OpenDir> create_staging_dir(const SkillsRoot& root, const std::string& name) {
  // mkdirat fails when the name exists, so a staging folder always starts out new.
  if (::mkdirat(root.fd(), name.c_str(), 0777) != 0) return io_failure({errno, std::system_category()});
  return open_pack_dir(root, name);
}

SkillResult<OpenDir> open_pack_dir(const SkillsRoot& root, const std::string& name) {
  const fs::path path = root.path() / name;
  // The kind is asked first so that a link gets the symlink message instead of a bare system
  // error.
  auto kind = at::kind_of(root.fd(), name);
  if (!kind) return io_failure(kind.error());
  if (*kind == Kind::Symlink) return symlink_failure(path);
  auto fd = at::open_dir(root.fd(), name);
  if (!fd) return io_failure(fd.error());
  return OpenDir{std::move(*fd), path};
}

SkillResult<void> copy_pack_tree(const OpenDir& source, const OpenDir& destination) {
  return copy_dir(source.fd.get(), source.path, destination.fd.get());
}

// Expects normalised paths, as split_parent takes them as they are. A failure leaves the earlier
// files written, so call this on a staging folder, not a live pack.
SkillResult<void> apply_patch_files(const OpenDir& pack, const std::vector<PackFile>& files) {
  for (const auto& [rel, bytes] : files) {
    const auto [parents, name] = split_parent(rel);
    auto dir = open_parents(pack.fd.get(), parents, /*create=*/true);
    if (!dir) return io_failure(dir.error());
    if (auto written = write_pack_file(dir->get(), name, bytes); !written) {
      return io_failure(written.error());
    }
  }
  return {};
}

SkillResult<void> apply_delete_files(const OpenDir& pack, const std::vector<std::string>& paths) {
  for (const std::string& given : paths) {
    // Unlike the PackFile paths, these arrive unchecked from the request.
    auto rel = normalize_pack_rel_path(given);
    if (!rel) return std::unexpected(rel.error());
    const auto [parents, name] = split_parent(*rel);
    auto dir = open_parents(pack.fd.get(), parents, /*create=*/false);
    if (!dir) {
      const int error = dir.error().value();
      if (error == ENOENT || error == ENOTDIR) continue;  // nothing there to delete
      // ELOOP means a link stands among the parents; following it could delete outside the pack.
      if (error == ELOOP) {
        return std::unexpected(ManagedSkillError::make(
            Code::InvalidSkillFilePath, "delete path escapes skill root: " + text::debug_quoted(given)));
      }
      return io_failure(dir.error());
    }
    // The last name may be a folder, which goes with everything below it.
    if (auto removed = at::remove_tree(dir->get(), name); !removed) return io_failure(removed.error());
  }
  return {};
}

// Decides between two creates of one slug: the rename never replaces, so the loser gets
// SkillAlreadyExists and its staging folder is left to its guard.
SkillResult<void> publish_temp_dir(const SkillsRoot& root, const std::string& staging,
                                   const std::string& pack) {
  auto moved = at::rename(root.fd(), staging, pack, at::RenameMode::NoReplace);
  if (moved) return {};
  if (moved.error() == std::errc::file_exists) {
    return std::unexpected(
        ManagedSkillError::make(Code::SkillAlreadyExists, "skill already exists and was not overwritten"));
  }
  return io_failure(moved.error());
}

// An occupied target is a plain file failure here, unlike in publish_temp_dir, since replace_pack
// moves to a fresh backup name.
SkillResult<void> rename_in_root(const SkillsRoot& root, const std::string& from, const std::string& to) {
  if (auto moved = at::rename(root.fd(), from, to, at::RenameMode::NoReplace); !moved) {
    return io_failure(moved.error());
  }
  return {};
}

// Reports nothing, so it suits only leftovers that do not change the outcome, like the backup
// after a successful publish.
void remove_in_root(const SkillsRoot& root, const std::string& name) {
  (void)at::remove_tree(root.fd(), name);
}

}  // namespace keshd::workspace::managed_skill_writer
