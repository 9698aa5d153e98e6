/*
 * Swaps a live pack for a changed copy of itself. The copy is patched, verified, measured and
 * hashed under a staging name, so the live folder is first touched by the backup rename. Until
 * disarm(), the guard removes the staging folder on each return.
 */
#include "workspace/managed_skill_writer/replace.hpp"

#include "quorval/fileio/at.hpp"

namespace keshd::workspace::managed_skill_writer {

SkillResult<std::string> replace_pack(const SkillsRoot& root, const std::string& slug,
                                      std::string_view staging_prefix, const PackChange& change) {
  const std::string staging_name = fresh_name(staging_prefix);
  TempPackGuard guard(root, staging_name);
  // Opened before staging is made, so a missing or linked pack fails early.
  auto live = open_pack_dir(root, slug);
  if (!live) return std::unexpected(live.error());
  auto staging = create_staging_dir(root, staging_name);
  if (!staging) return std::unexpected(staging.error());
  if (auto copied = copy_pack_tree(*live, *staging); !copied) return std::unexpected(copied.error());

  if (!change.content.empty()) {
    if (auto written = write_pack_file(staging->fd.get(), std::string(kSkillFile), change.content);
        !written) {
      return std::unexpected(io_managed(written.error()));
    }
  }
  if (auto patched = apply_patch_files(*staging, change.files); !patched)
    return std::unexpected(patched.error());
  // Deletes follow writes, so a path in both lists ends up deleted.
  if (auto deleted = apply_delete_files(*staging, change.delete_files); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto verified = verify_final_skill_md(staging->path, slug); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto limits = validate_pack_tree_limits(staging->path); !limits) return std::unexpected(limits.error());
  auto digest = pack_digest(staging->path);
  if (!digest) return digest;

  const std::string backup_name = fresh_name(kBackupPrefix);
  // Publishing never replaces, so the slug must be freed first; between the two renames it names
  // nothing.
  if (auto backed_up = rename_in_root(root, slug, backup_name); !backed_up) {
    return std::unexpected(backed_up.error());
  }
  // The restore does not replace either: if another pack took the slug meanwhile, that one stays
  // and the old pack keeps its backup name.
  if (auto published = publish_temp_dir(root, staging_name, slug); !published) {
    (void)quorval::fileio::at::rename(root.fd(), backup_name, slug,
                                      quorval::fileio::at::RenameMode::NoReplace);
    return std::unexpected(published.error());
  }
  guard.disarm();
  remove_in_root(root, backup_name);
  return digest;
}

}  // namespace keshd::workspace::managed_skill_writer
