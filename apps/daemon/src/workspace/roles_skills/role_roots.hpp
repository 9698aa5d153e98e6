#pragma once

// Where a workspace's roles live: the "roles" folder of each of its meta
// directories (".<brand>", then ".quorval" for another brand), followed by
// the folders that the "paths" list of a "config.json" in those folders
// names. Nothing is cached; every call reads the configuration again.
//
// The configured folders are read as the workspace's author wrote them,
// anywhere on disk. Writing and removing only ever happens in the roots
// that resolve inside the workspace (confined_fs.hpp), because the
// configuration comes with the workspace, which may be anyone's checkout.

#include <filesystem>
#include <optional>
#include <vector>

namespace keshd::workspace::roles_skills {

// The home's path text without trailing "/", then "/" and `rest`: a home
// of "/" gives "/.agents/skills".
std::filesystem::path home_join(const std::filesystem::path& home, std::string_view rest);

// The "roles" folders of the workspace's meta directories, in read order.
std::vector<std::filesystem::path> meta_roles_dirs(const std::filesystem::path& workspace);

// Every role root, in order, each once (exact comparison of the paths).
// A configuration that is missing, unreadable or not JSON adds nothing, and
// so does any configuration when there is no home.
std::vector<std::filesystem::path> role_roots(const std::filesystem::path& workspace,
                                              const std::optional<std::filesystem::path>& home);
// The same with the user's home (user_home.hpp).
std::vector<std::filesystem::path> role_roots(const std::filesystem::path& workspace);

}  // namespace keshd::workspace::roles_skills
