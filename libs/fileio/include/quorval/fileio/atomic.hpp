#pragma once

// Replacing a file as a whole, so that a reader, or the file left after a
// crash, holds either the old content or the new one and never a mix.
//
// Steps: a temporary file beside the target is created with
// O_CREAT|O_EXCL|O_NOFOLLOW (never through a planted link, never over another
// writer's file), given its final mode with fchmod (exact: the umask plays no
// part), filled, fsynced and closed, then renamed over the target; the folder
// is fsynced last so the rename itself survives a crash. When any step up to
// the rename fails, the temporary file is removed, the target is untouched
// and the failing step's system error is returned. The folder's fsync is best
// effort: the target is already replaced then, and some file systems refuse
// to sync a folder.
//
// A final symbolic link at the target is replaced by the new file; the file
// it pointed at is left as it was. The folder must exist.
//
// replace_file_at does the same inside a folder held open, so that a link or
// a rename planted on the way to the folder after it was opened and checked
// cannot send the write elsewhere: the temporary file, the rename and the
// folder's fsync all happen relative to that descriptor.
//
// How the callers pick their options:
//   secrets, tokens, state            {}  (always 0600)
//   settings whose mode a user sets   {.keep_existing_mode = true}  (new: 0600)
//   a file with a fixed public mode   {.mode = 0644}
//   a file whose mode the umask sets  {.mode = 0666, .keep_existing_mode = true, .umask_applies = true}

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorval::fileio {

struct AtomicOptions {
  // The permission bits of the written file.
  mode_t mode = 0600;
  // When a file exists at the target (a final link followed to learn it), the
  // new file takes its permission bits and `mode` applies only to a new file.
  bool keep_existing_mode = false;
  // The file gets `mode` less the process umask, as open(2) would create it,
  // instead of `mode` exactly; a mode kept from an existing file is kept whole.
  bool umask_applies = false;
  // The temporary file's path, for callers whose temporary names are fixed by
  // a format of their own; it must lie in the target's folder. Empty: a random
  // name "<target name>.tmp-<12 letters or digits>" beside the target. A file
  // already at a given name fails the write with EEXIST.
  std::filesystem::path temp_path;
};

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                  const AtomicOptions& options = {});

// The file `name` (one path component) of the open folder `dir`; a
// descriptor opened with O_PATH will do. The temporary name is always the
// random one: a given temp_path fails with EINVAL.
std::expected<void, std::error_code> replace_file_at(int dir, const std::string& name, std::string_view bytes,
                                                     const AtomicOptions& options = {});

}  // namespace quorval::fileio
