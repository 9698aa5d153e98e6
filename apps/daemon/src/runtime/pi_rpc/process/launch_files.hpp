#pragma once

// The small file helpers of starting an agent host: the hash that names a
// worktree's own files, writing a carried text to the daemon's cache, and
// canonical paths for the sandbox. The skill creation policy that hosts get
// in their environment is workspace::skill_creation_policy::kSkillCreationPolicy.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace keshd::runtime::pi_rpc::process {

// 64-bit FNV-1a over the bytes of the path as written (no normalisation:
// "/w" and "/w/" differ), as 16 lower-case hexadecimal digits.
std::string worktree_hash(const std::filesystem::path& worktree);

// Makes the file at `path` hold exactly `text` and answers `path`. A file
// that already holds it is left alone (its modification time too); otherwise
// the parent folders are created and the file is replaced atomically with a
// default-mode file (0666 less the umask). A symbolic link at `path` is
// never followed: it is replaced by the file, and what it pointed at stays
// untouched. Whatever else sits at `path` (a FIFO, a huge file) is read
// without blocking and replaced; a directory fails with the system's error.
std::expected<std::filesystem::path, std::error_code> materialize(const std::filesystem::path& path,
                                                                  std::string_view text);

// The canonical absolute path (links resolved); the path as given when that
// fails (it does not exist, say).
std::filesystem::path real_path(const std::filesystem::path& path);

// Whether `inner` is `outer` or lies below it, component by component; both
// absolute and normal ("/a/bc" is not below "/a/b").
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace keshd::runtime::pi_rpc::process
