/*
 * Builds the ordered list of folders that roles are read from. The workspace's own meta folders go
 * in first, then the folders that their configurations name, and a path already in the list is
 * dropped, so this order decides which root wins in a scan that keeps the first holder of a name.
 * Existence is not checked here; the scans in scan.cpp skip roots that are not folders.
 */
#include "workspace/roles_skills/role_roots.hpp"

#include <algorithm>
#include <string>

#include "quorval/fileio/read.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "workspace/roles_skills/role_paths.hpp"
#include "workspace/user_home.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
namespace storage = quorval::runtime_env::storage_namespace;

// A roles configuration is a short list of folders.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

std::vector<fs::path> configured_roots(const fs::path& roles_dir, const fs::path& workspace,
                                       const fs::path& home) {
  auto text = quorval::fileio::read_text(roles_dir / "config.json", {.max_bytes = kMaxConfigBytes});
  if (!text) return {};
  auto config = quorval::records::parse_json(*text);
  if (!config) return {};
  return read_json_paths(*config, workspace, home);
}

void append_new(std::vector<fs::path>& roots, fs::path root) {
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
}

}  // namespace

fs::path home_join(const fs::path& home, std::string_view rest) {
  std::string text = home.native();
  // An empty home ends the loop at once, and "/home/u//" becomes "/home/u" before the single "/"
  // is added.
  while (text.ends_with('/'))
    text.pop_back();
  text += '/';
  text += rest;
  return fs::path(std::move(text));
}

std::vector<fs::path> meta_roles_dirs(const fs::path& workspace) {
  std::vector<fs::path> dirs;
  for (const fs::path& meta :
       storage::workspace_meta_read_roots(workspace, storage::brand_short_name_from_env()))
    dirs.push_back(meta / "roles");
  return dirs;
}

std::vector<fs::path> role_roots(const fs::path& workspace, const std::optional<fs::path>& home) {
  const std::vector<fs::path> meta = meta_roles_dirs(workspace);
  std::vector<fs::path> roots;
  for (const fs::path& dir : meta)
    append_new(roots, dir);
  if (!home) return roots;
  // Walks the meta folders and not the growing result, so a "config.json" in a folder known only
  // from a configuration is not followed and no chain or cycle can arise.
  for (const fs::path& dir : meta) {
    for (fs::path& root : configured_roots(dir, workspace, *home))
      append_new(roots, std::move(root));
  }
  return roots;
}

std::vector<fs::path> role_roots(const fs::path& workspace) {
  return role_roots(workspace, user_home());
}

}  // namespace keshd::workspace::roles_skills
