/*
 * Writes and removes role folders below the managed role roots. A path given by the caller is
 * first judged as text, then its folder, or for a removal the folder's holder, is resolved to a
 * canonical path that must lie in a root's area; the change is then made through the opened
 * directory. delete_role tries the file path first, when there is one, and falls back to searching
 * the roots in order for the slug.
 */
#include <vector>

#include "core/text.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "workspace/roles_skills/confined_fs.hpp"
#include "workspace/roles_skills/editing.hpp"
#include "workspace/roles_skills/io_errors.hpp"
#include "workspace/roles_skills/path_guard.hpp"
#include "workspace/roles_skills/role_markdown.hpp"
#include "workspace/roles_skills/write_roots.hpp"
#include "workspace/user_home.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
namespace storage = quorval::runtime_env::storage_namespace;
using control::ApplyOutcome;
using control::WorkspaceControlError;

// The folder of role skills in every roles root; never a role.
constexpr std::string_view kSkillsFolder = "skills";

// Empty counts as not given, so an empty file text sends delete_role straight to the slug search.
bool present(const std::optional<std::string>& value) {
  return value && !value->empty();
}

WorkspaceControlError outside_roots(const fs::path& path) {
  return WorkspaceControlError::invalid_input("role path outside managed role roots: " +
                                              text::path_text(path));
}

WorkspaceControlError reserved_name() {
  return WorkspaceControlError::invalid_input("reserved role name " + text::debug_quoted(kSkillsFolder));
}

// A role slug the store may create or remove under a roles root.
EditResult<void> ensure_role_slug(std::string_view slug) {
  if (auto safe = ensure_plain_folder_name(slug); !safe) return safe;
  if (slug == kSkillsFolder) return std::unexpected(reserved_name());
  return {};
}

// The confined root whose area (the root, less its skills folder) holds
// `canonical_dir`; none when there is none.
const ConfinedRoot* holding_root(const std::vector<ConfinedRoot>& roots, const fs::path& canonical_dir) {
  for (const ConfinedRoot& root : roots) {
    // For a root "/r", both "/r" and "/r/a" are held but "/r/skills/x" is not, though a later root
    // may still hold it. The pointer returned points into `roots` and lives no longer than that
    // vector.
    if (is_within(root.canonical, canonical_dir) && !is_within(root.canonical / kSkillsFolder, canonical_dir))
      return &root;
  }
  return nullptr;
}

// Removes the entry `name` of `holder` when it is a folder holding ROLE.md.
// False when it is not one (at the moment of removal).
EditResult<bool> remove_role_folder(const fs::path& canonical_holder, const std::string& name) {
  auto dir = confined::open_dir(canonical_holder, false);
  if (!dir) return std::unexpected(io_error(dir.error()));
  // The marker is looked up through the same open directory that the removal uses, so both act on
  // one holder even if its path changes meanwhile.
  if (!confined::holds_marker(dir->get(), name, "ROLE.md")) return false;
  if (auto removed = confined::remove_entry(dir->get(), name); !removed)
    return std::unexpected(io_error(removed.error()));
  return true;
}

// Follows links, so a linked role folder counts. A failed query, such as for a missing folder,
// reads as false instead of throwing.
bool holds_role(const fs::path& folder) {
  std::error_code ignored;
  return fs::is_directory(folder, ignored) && fs::is_regular_file(folder / "ROLE.md", ignored);
}

// The file-path form of delete_role: true when the folder was removed,
// false when it holds no ROLE.md (the slug search follows).
EditResult<bool> delete_by_file(const std::vector<ConfinedRoot>& roots, const std::string& file_text) {
  const fs::path file = normalize_lexical(file_text);
  // "/" has no relative part, and texts such as "a/.." normalise to the empty path; neither names
  // a file in a folder.
  if (file.empty() || !file.has_relative_path())
    return std::unexpected(WorkspaceControlError::invalid_input("role file path has no parent"));
  const fs::path folder = file.parent_path();

  bool lexically_inside = false;
  for (const ConfinedRoot& root : roots) {
    const fs::path normalized = normalize_lexical(root.lexical);
    // A file directly in a root would make the root itself the folder to remove, so equality is
    // refused. The root is normalised as well, to compare like with like.
    if (is_within(normalized, folder) && folder != normalized) {
      lexically_inside = true;
      break;
    }
  }
  if (!lexically_inside) return std::unexpected(outside_roots(folder));
  // False rather than an error, so that delete_role goes on to the slug; a folder outside the
  // roots has already ended the call by now.
  if (!holds_role(folder)) return false;

  // The folder's own entry is removed (a link as a link), so its holder is
  // what must lie in a root's area, and the folder must not be the root.
  const std::optional<fs::path> holder = confined::canonical(folder.parent_path());
  const ConfinedRoot* root = holder ? holding_root(roots, *holder) : nullptr;
  if (root == nullptr) return std::unexpected(outside_roots(folder));
  const std::string name = folder.filename().native();
  if (auto plain = ensure_plain_folder_name(name); !plain) return std::unexpected(plain.error());
  // The name is reserved only directly under the root: "skills" inside a deeper folder passes this
  // test.
  if (*holder == root->canonical && name == kSkillsFolder) return std::unexpected(reserved_name());
  return remove_role_folder(*holder, name);
}

}  // namespace

EditResult<RoleRecordDto> put_role(const fs::path& workspace, std::string_view role_id,
                                   const UpsertRoleRequest& request) {
  // Writing needs the home for confine_path and stops without it, while delete_role hands the
  // optional on as it is.
  const std::optional<fs::path> home = user_home();
  if (!home) return std::unexpected(home_not_found());

  fs::path file;
  if (present(request.target_file_path)) {
    auto confined_file = confine_path(*request.target_file_path, workspace, *home);
    if (!confined_file) return std::unexpected(confined_file.error());
    file = std::move(*confined_file);
    // A file called just ".md" has no extension by the rules of std::filesystem and is refused
    // too.
    if (file.extension() != ".md") {
      return std::unexpected(
          WorkspaceControlError::invalid_input("role file path must end in .md: " + text::path_text(file)));
    }
  } else {
    // The id is checked only on this branch, where it becomes a folder name; with a target path it
    // serves merely as the fallback slug below.
    if (auto slug = ensure_role_slug(role_id); !slug) return std::unexpected(slug.error());
    file = storage::workspace_meta_write_path_from_env(workspace, "roles") / std::string(role_id) / "ROLE.md";
  }

  const fs::path folder = file.parent_path();
  const std::optional<fs::path> resolved = confined::canonical(folder);
  // The vector of roots is a temporary that dies with this condition, so the pointer may be
  // compared with null but not kept.
  if (!resolved || holding_root(confined_role_roots(workspace, home), *resolved) == nullptr)
    return std::unexpected(outside_roots(folder));
  auto dir = confined::open_dir(*resolved, true);
  if (!dir) return std::unexpected(io_error(dir.error()));

  // The same completed text is written and then parsed, so the answer needs no second read of the
  // file.
  std::string text = request.raw_markdown;
  if (!text.ends_with('\n')) text += '\n';
  if (auto written = confined::replace_file_in(dir->get(), file.filename().native(), text); !written)
    return std::unexpected(io_error(written.error()));

  const std::string folder_name = folder.filename().native();
  // A folder name may be any bytes on disk, but the slug goes into JSON, which must be UTF-8;
  // otherwise the id given by the caller stands in.
  const std::string slug =
      quorval::types::text::is_valid_utf8(folder_name) ? folder_name : std::string(role_id);
  return parse_role_markdown(text, slug, text::path_text(file));
}

EditResult<ApplyOutcome> delete_role(const fs::path& workspace, std::string_view slug,
                                     const std::optional<std::string>& file_text) {
  const std::vector<ConfinedRoot> roots = confined_role_roots(workspace, user_home());

  if (present(file_text)) {
    auto removed = delete_by_file(roots, *file_text);
    // An error ends the call here; only a plain false moves on to the slug.
    if (!removed) return std::unexpected(removed.error());
    if (*removed) return ApplyOutcome::ReloadRequired;
  }

  // Checked this late on purpose of order: a removal by file path has already returned and does
  // not depend on the slug.
  if (auto safe = ensure_role_slug(slug); !safe) return std::unexpected(safe.error());
  const std::string name(slug);
  for (const ConfinedRoot& root : roots) {
    // A first look by the root's lexical path skips roots without the role; the removal checks
    // again under the canonical one, and a false there lets the next root be tried.
    if (!holds_role(root.lexical / name)) continue;
    auto removed = remove_role_folder(root.canonical, name);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) return ApplyOutcome::ReloadRequired;
  }
  return std::unexpected(WorkspaceControlError::not_found("role " + name + " not found"));
}

}  // namespace keshd::workspace::roles_skills
