#pragma once

// Staging a pack in a dot-named folder of the skills root and swapping it
// into place by one rename. All writes go through descriptors of folders
// opened without following links (quorval/fileio/at.hpp); pack files are
// never written in place.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"
#include "workspace/managed_skill_writer/skills_root.hpp"

namespace keshd::workspace::managed_skill_writer {

inline constexpr std::string_view kCreatePrefix = ".quorval-create-";
inline constexpr std::string_view kUpdatePrefix = ".quorval-update-";
inline constexpr std::string_view kBackupPrefix = ".quorval-backup-";

// A normalised pack-relative path and the bytes to store there.
using PackFile = std::pair<std::string, std::string>;

// Owns a staging folder of the skills root: unless disarmed, the folder and
// everything in it is removed when the guard goes away (failures ignored).
class TempPackGuard {
 public:
  TempPackGuard(const SkillsRoot& root, std::string name);
  ~TempPackGuard();
  TempPackGuard(const TempPackGuard&) = delete;
  TempPackGuard& operator=(const TempPackGuard&) = delete;

  // Called once the folder has been moved into place.
  void disarm() { name_.clear(); }

 private:
  quorval::fileio::UniqueFd root_;
  std::string name_;
};

// An open folder and its path (the path names it in messages).
struct OpenDir {
  quorval::fileio::UniqueFd fd;
  std::filesystem::path path;
};

// Replaces or creates the pack file `name` of the open folder `dir` as a
// whole (temporary file, then rename). It keeps the permission bits of the
// file it replaces; a new one gets 0666 less the umask, as a plain write
// would give it.
std::expected<void, std::error_code> write_pack_file(int dir, const std::string& name,
                                                     std::string_view bytes);

// Creates the folder `name` in the skills root and opens it (refusing a
// link planted at the name).
SkillResult<OpenDir> create_staging_dir(const SkillsRoot& root, const std::string& name);

// Opens the folder `name` of the skills root without following a link.
SkillResult<OpenDir> open_pack_dir(const SkillsRoot& root, const std::string& name);

// Copies folders and regular files (content and permission bits) of
// `source` into `destination`; a link anywhere fails with the symlink
// message, other kinds of entries are skipped.
SkillResult<void> copy_pack_tree(const OpenDir& source, const OpenDir& destination);

// Writes each file at its normalised path below `pack`, creating missing
// folders, in order.
SkillResult<void> apply_patch_files(const OpenDir& pack, const std::vector<PackFile>& files);

// Deletes each given path (a file, or a folder with its tree); a missing
// path is passed over. "SKILL.md" and unsafe paths are refused.
SkillResult<void> apply_delete_files(const OpenDir& pack, const std::vector<std::string>& paths);

// Moves the staging folder onto the pack folder by one rename that never
// replaces an existing entry ("skill_already_exists").
SkillResult<void> publish_temp_dir(const SkillsRoot& root, const std::string& staging,
                                   const std::string& pack);

// Renames `from` to `to` inside the skills root (the backup of an update).
SkillResult<void> rename_in_root(const SkillsRoot& root, const std::string& from, const std::string& to);

// Removes a folder tree of the skills root; failures are ignored.
void remove_in_root(const SkillsRoot& root, const std::string& name);

}  // namespace keshd::workspace::managed_skill_writer
