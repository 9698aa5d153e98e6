#pragma once

// Folders the daemon makes for itself (the home, logs/, run/, teams/) hold
// logs, sockets and credentials, so whatever it creates is owner-only.

#include <filesystem>
#include <system_error>

namespace keshd::private_dir {

// Creates `dir` and every missing folder above it with mode 0700 (less what
// the umask removes); folders that exist keep their mode. A component that
// exists but is not a folder fails with not_a_directory.
std::error_code create(const std::filesystem::path& dir);

// Makes the folder at `dir` exactly 0700 when it is this user's and has
// another mode. A link there is not followed (too_many_symbolic_links_
// levels), what is no folder fails with not_a_directory, a folder of another
// user is left as it is.
std::error_code tighten(const std::filesystem::path& dir);

}  // namespace keshd::private_dir
