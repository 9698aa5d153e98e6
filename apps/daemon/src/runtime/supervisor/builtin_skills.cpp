/*
 * Brings the skills folder under a home directory in line with the carried texts, working relative
 * to open folder descriptors. install_builtin_skills opens the root, clears the legacy folders,
 * then sends each skill either to install_once, which writes only where no SKILL.md stands, or to
 * install_managed, which weighs the text on disk against its marker hash to adopt, overwrite or
 * back up. No state is kept between runs: every decision is read afresh from disk.
 */
#include "runtime/supervisor/builtin_skills.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "assets/embedded.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/fileio/at.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/skillpack/manifest.hpp"
#include "quorval/types/text.hpp"
#include "workspace/managed_skill_writer/skills_root.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
namespace at = quorval::fileio::at;
using quorval::fileio::UniqueFd;
using workspace::managed_skill_writer::SkillsRoot;

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";
constexpr std::string_view kSkillFile = "SKILL.md";
// Far above any carried text: a bigger SKILL.md is simply not ours.
constexpr std::size_t kMaxSkillBytes = 5 * 1024 * 1024;
// A marker is 64 hex digits, far below this bound; one that cannot be read within it counts as
// absent.
constexpr std::size_t kMaxMarkerBytes = 4096;

// builtin_skills derives each asset path from these names, so an entry here needs an embedded
// skills/<name>/SKILL.md.
constexpr std::string_view kSkillOrder[] = {"create-role", "app-auth", "app-actions", "deploy-app",
                                            "open-computer-use"};
constexpr std::string_view kLegacyFolders[] = {"macos-control", "windows-control"};

std::unexpected<WorkspaceControlError> fail(const std::error_code& error) {
  return std::unexpected(skill_io(error));
}

// Replaces `name` in the open folder as a whole file, as a plain create
// would make it (0666 less the umask).
PrepareResult<void> write_managed_skill_file(int folder, std::string_view name, std::string_view bytes) {
  auto written = quorval::fileio::replace_file_at(folder, std::string(name), bytes,
                                                  {.mode = 0666, .umask_applies = true});
  if (!written) return fail(written.error());
  return {};
}

// The bytes of a regular file `name` in the open folder, not through a link;
// none when it cannot be read so.
std::optional<std::string> read_plain_file(int folder, std::string_view name, std::size_t max_bytes) {
  auto file = at::open_file(folder, std::string(name));
  if (!file) return std::nullopt;
  auto bytes = at::read_regular(file->get(), max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void remove_legacy_folders(int skills) {
  for (std::string_view name : kLegacyFolders) {
    auto kind = at::kind_of(skills, std::string(name));
    if (kind && *kind == at::Kind::Directory) (void)at::remove_tree(skills, std::string(name));
  }
}

PrepareResult<void> install_once(int skills, const BuiltinSkill& skill) {
  const std::string folder_name(skill.folder);
  auto kind = at::kind_of(skills, folder_name);
  if (!kind) return fail(kind.error());
  // A link counts as success, not as an error, so the skills after it are still installed.
  if (*kind == at::Kind::Symlink) {
    log::debug(kLogTarget, "built-in skill folder is a link; left alone", {{"skill", folder_name}});
    return {};
  }
  if (*kind == at::Kind::Missing) {
    if (auto made = at::make_dir(skills, folder_name); !made) return fail(made.error());
  } else if (*kind != at::Kind::Directory) {
    // A plain file at the folder's name ends the whole run here, whereas install_managed would
    // move it to the backups.
    return fail(std::make_error_code(std::errc::file_exists));
  }
  // The lookup and the write below both go through this descriptor, so they concern the same
  // folder even if the name is changed meanwhile.
  auto folder = at::open_dir(skills, folder_name);
  if (!folder) return fail(folder.error());
  auto present = at::kind_of(folder->get(), std::string(kSkillFile));
  if (!present) return fail(present.error());
  if (*present != at::Kind::Missing) return {};
  return write_managed_skill_file(folder->get(), kSkillFile, skill.text);
}

// Moves the skill folder (or whatever stands at its name) into the backup
// folder beside the skills folder under a fresh name.
PrepareResult<void> back_up(const SkillsRoot& root, std::string_view folder_name) {
  // The parent is reached from the open skills folder, so backups land beside the folder really in
  // use. A rename cannot cross file systems, and a neighbouring folder is normally on the same
  // one.
  auto parent = at::open_dir(root.fd(), "..");
  if (!parent) return fail(parent.error());
  const std::string backups_name(kSkillBackups);
  if (auto made = at::make_dir(parent->get(), backups_name); !made) return fail(made.error());
  auto backups = at::open_dir(parent->get(), backups_name);
  if (!backups) return fail(backups.error());
  const std::string backup_name = workspace::managed_skill_writer::fresh_name(std::string(folder_name) + "-");
  const std::string from(folder_name);
  // The rename moves the entry itself: a folder goes with all its contents, a link goes as a link.
  // RENAME_NOREPLACE makes it fail if the backup name is taken, so an earlier backup is not
  // overwritten.
  if (::renameat2(root.fd(), from.c_str(), backups->get(), backup_name.c_str(), RENAME_NOREPLACE) != 0)
    return fail(std::error_code(errno, std::system_category()));
  const fs::path backup = root.path().parent_path() / kSkillBackups / backup_name;
  log::warn(kLogTarget, "preserved conflicting deploy-app skill before installing bundled copy",
            {{"backup", text::path_text(backup)}});
  return {};
}

// Serves both an empty name and a folder that holds an unchanged older copy, so make_dir has to
// accept an existing folder.
PrepareResult<void> install_managed_copy(int skills, const std::string& folder_name, std::string_view text,
                                         const std::string& hash) {
  if (auto made = at::make_dir(skills, folder_name); !made) return fail(made.error());
  auto folder = at::open_dir(skills, folder_name);
  if (!folder) return fail(folder.error());
  // Cut short after this write, the next run finds the carried text with an old marker and only
  // rewrites the marker. With the marker first, it would find old text under a new hash, which
  // looks like a user's change and would be backed up.
  if (auto written = write_managed_skill_file(folder->get(), kSkillFile, text); !written) return written;
  return write_managed_skill_file(folder->get(), kManagedMarker, hash);
}

// Say the carried text is B and keshd last wrote A. On disk, A with the hash of A is overwritten
// with B; an edited A with the hash of A is moved to the backups before B is installed; B with the
// hash of A, or with no marker, only gets the hash of B as its marker.
PrepareResult<void> install_managed(const SkillsRoot& root, const BuiltinSkill& skill) {
  const int skills = root.fd();
  const std::string folder_name(skill.folder);
  const std::string builtin_hash = quorval::skillpack::manifest::sha256_hex(skill.text);

  auto kind = at::kind_of(skills, folder_name);
  if (!kind) return fail(kind.error());
  if (*kind == at::Kind::Missing) return install_managed_copy(skills, folder_name, skill.text, builtin_hash);

  // Stays empty for a link, a plain file or a folder that cannot be opened. Text and marker are
  // then both absent, which leads to the backup below instead of an error.
  std::optional<UniqueFd> folder;
  if (*kind == at::Kind::Directory) {
    if (auto opened = at::open_dir(skills, folder_name)) folder = std::move(*opened);
  }
  std::optional<std::string> current;
  std::optional<std::string> marker;
  if (folder) {
    current = read_plain_file(folder->get(), kSkillFile, kMaxSkillBytes);
    marker = read_plain_file(folder->get(), kManagedMarker, kMaxMarkerBytes);
    if (marker && !quorval::types::text::is_valid_utf8(*marker)) marker.reset();
  }

  if (current && *current == skill.text) {
    // A copy equal to the carried text is adopted as managed.
    if (marker == builtin_hash) return {};
    // Reached for a missing marker as well, since an empty optional equals no string. The
    // comparison is exact, so a marker with a trailing line end is rewritten too.
    return write_managed_skill_file(folder->get(), kManagedMarker, builtin_hash);
  }
  // The marker is checked against the hash of the text on disk, not of the carried text: that is
  // what tells an older copy from an edited one.
  const bool unchanged_managed_copy =
      current && marker && *marker == quorval::skillpack::manifest::sha256_hex(*current);
  if (!unchanged_managed_copy) {
    // A failed move returns before anything is written, so the user's copy stays as it was. After
    // a successful one the name is free for a new folder.
    if (auto moved = back_up(root, folder_name); !moved) return moved;
  }
  return install_managed_copy(skills, folder_name, skill.text, builtin_hash);
}

}  // namespace

std::vector<BuiltinSkill> builtin_skills() {
  std::vector<BuiltinSkill> skills;
  for (std::string_view name : kSkillOrder) {
    const std::string path = "skills/" + std::string(name) + "/SKILL.md";
    skills.push_back({name, assets::require(path)});
  }
  return skills;
}

// An empty span still opens the root and removes the legacy folders.
PrepareResult<void> install_builtin_skills(const fs::path& home, std::span<const BuiltinSkill> skills) {
  auto root = SkillsRoot::open(home, /*create=*/true);
  if (!root) return std::unexpected(skill_io(root.error().message));
  remove_legacy_folders(root->fd());
  for (const BuiltinSkill& skill : skills) {
    auto installed =
        skill.folder == kManagedSkill ? install_managed(*root, skill) : install_once(root->fd(), skill);
    if (!installed) return installed;
  }
  return {};
}

}  // namespace keshd::runtime::supervisor
