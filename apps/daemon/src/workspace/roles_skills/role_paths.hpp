#pragma once

// The reader of the "paths" list of a workspace's roles configuration
// ("config.json" in a roles folder). Separate from role_roots.hpp so that
// only its callers pull in the JSON value type.
//
// Each element that is a text, trimmed and not empty, is one folder:
//   "/" or "/…"   that absolute path
//   "~"           the home folder
//   "~/rest"      the home's path text without trailing "/", then "/rest"
//   anything else the workspace joined with the text, every leading "./"
//                 removed ("~x" included)
// Other elements are skipped; a missing or non-array "paths" gives none.

#include <filesystem>
#include <vector>

#include "quorval/records/json_value.hpp"

namespace keshd::workspace::roles_skills {

std::vector<std::filesystem::path> read_json_paths(const quorval::records::JsonValue& config,
                                                   const std::filesystem::path& workspace,
                                                   const std::filesystem::path& home);

}  // namespace keshd::workspace::roles_skills
