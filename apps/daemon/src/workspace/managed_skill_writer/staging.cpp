#include "workspace/managed_skill_writer/staging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/text.hpp"
#include "workspace/managed_skill_writer/dir_ops.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
using Code = ManagedSkillErrorCode;
using dir_ops::Kind;
using dir_ops::UniqueFd;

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
  auto current = dir_ops::duplicate(dir);
  if (!current) return current;
  for (const std::string& name : names) {
    if (create) {
      if (auto made = dir_ops::make_dir_at(current->get(), name); !made) return std::unexpected(made.error());
    }
    auto kind = dir_ops::kind_at(current->get(), name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Symlink)
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    auto next = dir_ops::open_dir_at(current->get(), name);
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

SkillResult<void> copy_dir(int source, const fs::path& source_path, int destination) {
  auto entries = dir_ops::list_dir(source);
  if (!entries) return io_failure(entries.error());
  for (const dir_ops::Entry& entry : *entries) {
    switch (entry.kind) {
      case Kind::Symlink:
        return symlink_failure(source_path / entry.name);
      case Kind::Directory: {
        if (auto made = dir_ops::make_dir_at(destination, entry.name); !made) return io_failure(made.error());
        auto from = dir_ops::open_dir_at(source, entry.name);
        if (!from) return io_failure(from.error());
        auto to = dir_ops::open_dir_at(destination, entry.name);
        if (!to) return io_failure(to.error());
        if (auto copied = copy_dir(from->get(), source_path / entry.name, to->get()); !copied) return copied;
        break;
      }
      case Kind::Regular:
        if (auto copied = dir_ops::copy_file_at(source, entry.name, destination, entry.name); !copied) {
          return io_failure(copied.error());
        }
        break;
      case Kind::Missing:
      case Kind::Other:
        break;
    }
  }
  return {};
}

}  // namespace

TempPackGuard::TempPackGuard(const SkillsRoot& root, std::string name) : name_(std::move(name)) {
  if (auto copy = dir_ops::duplicate(root.fd())) root_ = std::move(*copy);
}

TempPackGuard::~TempPackGuard() {
  if (!name_.empty() && root_) (void)dir_ops::remove_tree_at(root_.get(), name_);
}

SkillResult<OpenDir> create_staging_dir(const SkillsRoot& root, const std::string& name) {
  if (::mkdirat(root.fd(), name.c_str(), 0777) != 0) return io_failure({errno, std::system_category()});
  return open_pack_dir(root, name);
}

SkillResult<OpenDir> open_pack_dir(const SkillsRoot& root, const std::string& name) {
  const fs::path path = root.path() / name;
  auto kind = dir_ops::kind_at(root.fd(), name);
  if (!kind) return io_failure(kind.error());
  if (*kind == Kind::Symlink) return symlink_failure(path);
  auto fd = dir_ops::open_dir_at(root.fd(), name);
  if (!fd) return io_failure(fd.error());
  return OpenDir{std::move(*fd), path};
}

SkillResult<void> copy_pack_tree(const OpenDir& source, const OpenDir& destination) {
  return copy_dir(source.fd.get(), source.path, destination.fd.get());
}

SkillResult<void> apply_patch_files(const OpenDir& pack, const std::vector<PackFile>& files) {
  for (const auto& [rel, bytes] : files) {
    const auto [parents, name] = split_parent(rel);
    auto dir = open_parents(pack.fd.get(), parents, /*create=*/true);
    if (!dir) return io_failure(dir.error());
    if (auto written = dir_ops::write_file_at(dir->get(), name, bytes); !written) {
      return io_failure(written.error());
    }
  }
  return {};
}

SkillResult<void> apply_delete_files(const OpenDir& pack, const std::vector<std::string>& paths) {
  for (const std::string& given : paths) {
    auto rel = normalize_pack_rel_path(given);
    if (!rel) return std::unexpected(rel.error());
    const auto [parents, name] = split_parent(*rel);
    auto dir = open_parents(pack.fd.get(), parents, /*create=*/false);
    if (!dir) {
      const int error = dir.error().value();
      if (error == ENOENT || error == ENOTDIR) continue;  // nothing there to delete
      if (error == ELOOP) {
        return std::unexpected(ManagedSkillError::make(
            Code::InvalidSkillFilePath, "delete path escapes skill root: " + text::debug_quoted(given)));
      }
      return io_failure(dir.error());
    }
    if (auto removed = dir_ops::remove_tree_at(dir->get(), name); !removed)
      return io_failure(removed.error());
  }
  return {};
}

SkillResult<void> publish_temp_dir(const SkillsRoot& root, const std::string& staging,
                                   const std::string& pack) {
  auto moved = dir_ops::rename_at(root.fd(), staging, pack, /*no_replace=*/true);
  if (moved) return {};
  if (moved.error() == std::errc::file_exists) {
    return std::unexpected(
        ManagedSkillError::make(Code::SkillAlreadyExists, "skill already exists and was not overwritten"));
  }
  return io_failure(moved.error());
}

SkillResult<void> rename_in_root(const SkillsRoot& root, const std::string& from, const std::string& to) {
  if (auto moved = dir_ops::rename_at(root.fd(), from, to, /*no_replace=*/true); !moved) {
    return io_failure(moved.error());
  }
  return {};
}

void remove_in_root(const SkillsRoot& root, const std::string& name) {
  (void)dir_ops::remove_tree_at(root.fd(), name);
}

}  // namespace keshd::workspace::managed_skill_writer
